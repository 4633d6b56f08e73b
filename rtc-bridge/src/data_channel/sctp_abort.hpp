#pragma once
// Ends the SCTP association for the remote as well. When our side stops
// reading SCTP (the decoder's cap), the remote's channels would stay open
// with their send buffers stuck: nothing of ours acknowledges their data or
// their close. arm() makes an ABORT carrying the remote's verification tag
// (read from what the encoder sent before), which send() pushes out of the
// encoder; nothing the encoder sends after it goes out, and the remote then
// closes every channel of the association at once. That ABORT is one
// datagram, and the remote may not be reading when it comes: it goes out again
// a few times on its own (repeat()), and whatever the remote still sends is
// answered with an ABORT (answer()).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

class SctpBacklog;

class SctpAbort {
 public:
  SctpAbort();
  ~SctpAbort();
  SctpAbort(const SctpAbort&) = delete;
  SctpAbort& operator=(const SctpAbort&) = delete;
  // The encoder's streaming thread: one outgoing SCTP packet. Returns what to
  // send instead (an ABORT), an empty vector to drop it, or nullopt to send it.
  std::optional<std::vector<std::uint8_t>> outgoing(std::span<const std::uint8_t> packet);
  // From now on the association ends (any thread; cheap): the ABORT to send
  // now when the remote's tag is known, else the next packet becomes it.
  std::optional<std::vector<std::uint8_t>> arm(std::chrono::steady_clock::time_point now);
  // The ABORT again, kRepeats after the end: what is due at `now` (one
  // ABORT, however many repeats were missed) and when the next repeat is.
  struct Repeat {
    std::optional<std::vector<std::uint8_t>> packet;
    std::optional<std::chrono::steady_clock::time_point> next;
  };
  Repeat repeat(std::chrono::steady_clock::time_point now);
  // An incoming packet once the association ended (any thread; cheap). The
  // answer to push, or nothing: before the end, for a packet carrying an
  // ABORT or SHUTDOWN COMPLETE or no tag (an INIT), and within
  // kAnswerInterval of the ABORT or the previous answer, so a flood gets few
  // answers and a remote that took the ABORT none.
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> packet,
                                                  std::chrono::steady_clock::time_point now);
  // Pushes `packet` out of the encoder past the probe (not a streaming thread).
  void send(std::span<const std::uint8_t> packet);
  bool sent() const;
  // The encoder's output pad, where send() pushes (weakly held).
  void set_encoder_src(GstPad* pad);

  // Watches `pipeline` for the SCTP encoder and puts the probe on its output,
  // which also shows `backlog` what our stack sends.
  static void watch(GstElement* pipeline, const std::shared_ptr<SctpAbort>& abort,
                    const std::shared_ptr<SctpBacklog>& backlog);

 private:
  mutable std::mutex mu_;  // a leaf
  bool armed_ = false;
  bool sent_ = false;
  bool known_ = false;
  std::chrono::steady_clock::time_point armed_at_;
  std::size_t repeated_ = 0;  // repeats gone out or skipped
  std::optional<std::chrono::steady_clock::time_point> last_answer_;
  std::uint8_t header_[8] = {};  // ports and the remote's verification tag
  GWeakRef encoder_src_;         // the encoder's output pad, once there is one

  std::vector<std::uint8_t> abort_packet_locked() const;
};

inline constexpr std::chrono::milliseconds kAnswerInterval{100};
// Within the time the transport stays up after the end.
inline constexpr std::array<std::chrono::milliseconds, 3> kRepeats{std::chrono::milliseconds(200),
                                                                   std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(3000)};

// CRC-32C of an SCTP packet (RFC 4960 appendix B), its checksum field taken as zero.
std::uint32_t sctp_checksum(std::span<const std::uint8_t> packet);

}  // namespace rtc_bridge::impl
