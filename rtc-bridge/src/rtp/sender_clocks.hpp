#pragma once
// The RTP session learns a sender's clock rate only from caps that name its
// SSRC, and what the stack puts in front of the session passes none on. The
// session then looks the rate up at its first report of each of our senders,
// and releases its lock for that in the middle of walking its sources; the
// streaming threads of a call that just connected add sources meanwhile, and
// the walk goes on over a table that changed under it (GLib's critical
// "g_hash_table_foreach: assertion 'version == hash_table->version'"). So the
// session is told each sender's rate, on the streaming thread, just before
// that sender's first packet enters it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

class SenderClocks {
 public:
  // The connection's thread: one of our senders, before its packets flow.
  void add(std::uint32_t ssrc, int clock_rate);
  // A streaming thread: the rate of the sender of an RTP packet about to
  // enter the session, when the session has not been told it yet; once each.
  std::optional<int> untold(std::uint32_t ssrc);

  // Puts the probe on the send input of every RTP session in `pipeline`.
  static void watch(GstElement* pipeline, const std::shared_ptr<SenderClocks>& clocks);

 private:
  struct Sender {
    int clock_rate = 0;
    bool told = false;
  };
  std::mutex mu_;                                    // a leaf
  std::unordered_map<std::uint32_t, Sender> senders_;  // guarded by mu_
};

}  // namespace rtc_bridge::impl
