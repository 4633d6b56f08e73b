#pragma once
// The remote sources a connection takes. Every new SSRC costs the stack an
// SRTP stream, a jitter buffer and a stream pad, and the bridge a receive
// branch with its decoder. A remote that changed SSRC with every packet made
// thousands. The guard sits in front of the SRTP decrypter (the RTP and RTCP
// headers are in the clear there) and lets a new SSRC in only while the
// sources in use leave room: media and retransmission per audio or video
// section. A source stops being in use when it sent no media for a while,
// said BYE, or a new description of the remote announces other sources; its
// packets still pass (the stack knows it), but its room goes to the next new
// one. Over the connection's life at most `kSsrcBudgetPerSlot` sources per
// slot get in. Packets of others are dropped, counted and logged once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// Sources per audio or video section: its media and its retransmissions.
inline constexpr std::size_t kSsrcsPerMediaSection = 2;
// New sources a slot may take over the connection's life (track changes of a
// remote that picks a new SSRC for each).
inline constexpr std::size_t kSsrcBudgetPerSlot = 16;
// A source that sent media (at least `kSsrcEstablished` packets) and then none
// for `kSsrcIdle` is no longer in use. A source of a few packets keeps its
// room: a remote that switches sources every few packets stays at its slots.
inline constexpr std::chrono::milliseconds kSsrcIdle{2000};
inline constexpr std::uint32_t kSsrcEstablished = 20;

class SsrcGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection's thread: the sections of the remote description just
  // applied and the sources it announces (a=ssrc; none: it announces none).
  void set_media_sections(std::size_t sections);
  void announce(const std::vector<std::uint32_t>& ssrcs);
  // A streaming thread: one packet as received, at `now`; false when it must
  // be dropped. What is not RTP or RTCP (STUN, DTLS) always passes.
  bool admit(std::span<const std::uint8_t> packet, Clock::time_point now);
  // A streaming thread: one decrypted RTCP compound packet; its BYEs end their sources.
  void on_rtcp(std::span<const std::uint8_t> compound);

  // Sources in use.
  std::size_t admitted() const;
  // Sources taken over the connection's life.
  std::size_t taken() const;
  std::uint64_t dropped() const { return dropped_.load(); }

  // Puts the probes on every SRTP decrypter that appears in `pipeline`.
  static void watch(GstElement* pipeline, const std::shared_ptr<SsrcGuard>& guard);

 private:
  struct Source {
    Clock::time_point last;     // its last media (or RTCP, while it sent no media)
    std::uint32_t packets = 0;  // of media
    bool in_use = true;
  };
  std::size_t in_use_locked(Clock::time_point now);

  mutable std::mutex mu_;                            // a leaf
  std::unordered_map<std::uint32_t, Source> known_;  // guarded by mu_
  // Before any description: one audio and one video section.
  std::size_t limit_ = 2 * kSsrcsPerMediaSection;  // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> logged_{false};
};

}  // namespace rtc_bridge::impl
