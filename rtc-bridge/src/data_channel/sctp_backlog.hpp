#pragma once
// What the SCTP decoder holds for a connection. GStreamer 1.22's decoder reads
// the association into one queue per stream with no bound, so holding a
// stream's thread back (ReceiveGate) never closes SCTP's receive window and a
// peer can go on sending into that queue. This counts the payload entering the
// decoder (DATA chunks, each TSN once, so retransmissions count once) against
// the messages it hands on. Fragments of a message an unreliable channel
// abandons (FORWARD-TSN past them) are never handed on: they leave the count
// when the FORWARD-TSN arrives. Past the cap the connection stops reading SCTP:
// the packet that would pass it and every later one are dropped before the
// decoder, and `on_over_cap` runs once, on that streaming thread, where it may
// only post; `on_dropped` sees each later packet there, under the same rule.
//
// The decoder never sees the remote's ABORT either: 1.22's SCTP stack,
// failing an association while messages still wait in its stream queues,
// takes its locks in the opposite order to its timer thread and can hang
// both for good (and with them every association of the process). Once the
// handshake is done, no ABORT reaches the stack: one carrying the
// association's tags drops every later packet too, and `on_aborted` runs once
// (same rule) to end the connection as the stack would have: channels closed,
// the connection failed. The tags are the ones our own stack agreed in the
// handshake (sent(): what it put in its INIT or INIT ACK and in the headers
// of its packets), fixed once it is done; nothing the remote sends changes
// them. Nor does the remote change them in the stack after the handshake: a
// packet that is not for these tags, or that begins another association (an
// INIT or INIT ACK), is dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// Bytes the decoder may hold, on top of what ReceiveGate admits.
inline constexpr std::uint64_t kSctpBacklogCapBytes = 16 * 1024 * 1024;

class SctpBacklog {
 public:
  using DroppedFn = std::function<void(std::span<const std::uint8_t>)>;
  explicit SctpBacklog(std::function<void()> on_over_cap, std::uint64_t cap = kSctpBacklogCapBytes,
                       DroppedFn on_dropped = {}, std::function<void()> on_aborted = {})
      : on_over_cap_(std::move(on_over_cap)),
        on_dropped_(std::move(on_dropped)),
        on_aborted_(std::move(on_aborted)),
        cap_(cap) {}
  // The probes' last calls end before this in ways only GStreamer's own
  // joins show; the lock makes that order visible to thread checkers too.
  ~SctpBacklog() { std::lock_guard lock(mu_); }

  // Decoder's input thread: one SCTP packet; false when it must be dropped.
  bool enter(std::span<const std::uint8_t> packet);
  // Encoder's output thread: one SCTP packet our stack sends.
  void sent(std::span<const std::uint8_t> packet);
  // A stream thread: a message of `size` bytes left the decoder.
  void leave(std::uint64_t size);

  std::uint64_t backlog() const;
  std::uint64_t peak() const;
  std::uint64_t cap() const { return cap_; }
  bool over_cap() const;
  // The remote ended the association (an ABORT carrying our tag came).
  bool aborted() const;
  // The handshake is done and its tags are fixed.
  bool agreed() const;
  // The stream (the channel's id) whose message passed the cap; -1 before.
  int over_stream() const;
  // Bytes of the packets dropped once the cap was passed.
  std::uint64_t dropped() const;

  // Puts the counting probe on the decoder's input pad; the probe keeps `backlog` alive.
  static void watch(GstElement* sctpdec, const std::shared_ptr<SctpBacklog>& backlog);

 private:
  // True the first time `tsn` is seen. Caller holds mu_.
  bool first_sight_locked(std::uint32_t tsn);
  // A fragment of a longer message; forgotten once its message is whole. True
  // the first time one is refused for want of room. Caller holds mu_.
  bool keep_fragment_locked(std::uint32_t tsn, std::uint8_t flags, std::uint64_t size);
  // A FORWARD-TSN: every TSN up to `cumulative` is done; fragments of
  // unfinished messages up to it leave the count. Caller holds mu_.
  void forward_locked(std::uint32_t cumulative);
  std::uint64_t backlog_locked() const { return in_ > out_ ? in_ - out_ : 0; }

  const std::function<void()> on_over_cap_;
  const DroppedFn on_dropped_;
  const std::function<void()> on_aborted_;
  const std::uint64_t cap_;
  mutable std::mutex mu_;                    // a leaf: held briefly, never while calling out
  std::uint64_t in_ = 0;                     // guarded by mu_
  std::uint64_t out_ = 0;                    // guarded by mu_
  std::uint64_t peak_ = 0;                   // guarded by mu_
  std::uint64_t dropped_ = 0;                // guarded by mu_
  bool over_ = false;                        // guarded by mu_
  int over_stream_ = -1;                     // guarded by mu_
  bool aborted_ = false;                     // guarded by mu_
  // The handshake's tags, from what our stack sent: ours, from its INIT or
  // INIT ACK, and the remote's, from its headers. Guarded by mu_.
  std::optional<std::uint32_t> own_tag_;
  std::optional<std::uint32_t> peer_tag_;
  bool agreed_ = false;                      // guarded by mu_: the tags above are fixed
  bool tsn_started_ = false;                 // guarded by mu_
  std::uint32_t cumulative_ = 0;             // guarded by mu_: every TSN up to it was seen
  std::unordered_set<std::uint32_t> ahead_;  // guarded by mu_: seen past a gap
  struct Fragment {
    std::uint8_t flags;  // the DATA chunk's B and E bits
    std::uint64_t size;
  };
  // Fragments of messages not yet whole, by TSN. Guarded by mu_.
  std::map<std::uint32_t, Fragment> fragments_;
  bool fragments_full_logged_ = false;  // guarded by mu_
};

}  // namespace rtc_bridge::impl
