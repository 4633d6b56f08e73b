#pragma once
// The remote sources a connection takes. Every new SSRC costs the stack an
// SRTP stream, a jitter buffer and a stream pad, and the bridge a receive
// branch with its decoder; none is ever released while the connection lives.
// A remote that changed SSRC with every packet made thousands. The guard sits
// in front of the SRTP decrypter (the RTP and RTCP headers are in the clear
// there) and lets through only the first SSRCs, as many as the remote's
// description has room for: media and retransmission per audio or video
// section. Packets of others are dropped, counted and logged once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// Sources per audio or video section: its media and its retransmissions.
inline constexpr std::size_t kSsrcsPerMediaSection = 2;

class SsrcGuard {
 public:
  // The connection's thread: the sections of the remote description just applied.
  void set_media_sections(std::size_t sections);
  // A streaming thread: one packet as received; false when it must be dropped.
  // What is not RTP or RTCP (STUN, DTLS) always passes.
  bool admit(std::span<const std::uint8_t> packet);

  std::size_t admitted() const;
  std::uint64_t dropped() const { return dropped_.load(); }

  // Puts the probe on every SRTP decrypter that appears in `pipeline`.
  static void watch(GstElement* pipeline, const std::shared_ptr<SsrcGuard>& guard);

 private:
  mutable std::mutex mu_;                    // a leaf
  std::unordered_set<std::uint32_t> ssrcs_;  // guarded by mu_
  // Before any description: one audio and one video section.
  std::size_t limit_ = 2 * kSsrcsPerMediaSection;  // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> logged_{false};
};

}  // namespace rtc_bridge::impl
