#pragma once
// The bound on what a connection's data channels have received and the
// application has not yet consumed, in bytes. A reliable channel must not
// drop, so a full budget holds the sender back: the probe on each SCTP
// stream's source pad (that stream's own thread, never an RTP thread) waits
// for room. The wait ends when the connection closes.
//
// Accounting is per message: the probe records each data message's size for
// its stream, the channel's handler takes that record when the stack emits the
// message, and the size is given back once the observer had it (or the
// message was dropped with its channel).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "data_channel/sctp_backlog.hpp"
#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// Received and not yet consumed, per connection.
inline constexpr std::uint64_t kReceiveBudgetBytes = 4 * 1024 * 1024;

class ReceiveGate {
 public:
  explicit ReceiveGate(std::uint64_t budget = kReceiveBudgetBytes) : budget_(budget) {}

  // SCTP source thread: waits while the budget is spent (a message larger
  // than the whole budget passes alone), then records `size` for `stream`.
  void admit(std::uint16_t stream, std::uint64_t size);
  // The size recorded for the next message of `stream` (0 when none was).
  std::uint64_t take(std::uint16_t stream);
  // Gives back what a consumed or dropped message held.
  void release(std::uint64_t size);
  // A channel closed: what its stream recorded and never emitted goes back.
  void forget(std::uint16_t stream);
  // Ends every wait, now and later.
  void close();
  // While `stream`'s decoder pad is removed: its waits end and what it passes
  // is not recorded, until `resume`.
  void end(std::uint16_t stream);
  void resume(std::uint16_t stream);

  std::uint64_t held() const;
  std::uint64_t budget() const { return budget_; }
  // How often a message had to wait for room.
  std::uint64_t holds() const;

  // Watches `pipeline` for the SCTP decoder and puts the probe on each of its
  // stream pads, and `backlog`'s on its input; the probes keep both alive.
  static void watch(GstElement* pipeline, const std::shared_ptr<ReceiveGate>& gate,
                    const std::shared_ptr<SctpBacklog>& backlog);

 private:
  const std::uint64_t budget_;
  mutable std::mutex mu_;  // a leaf: nothing else is taken or called under it
  std::condition_variable room_;
  std::uint64_t held_ = 0;                                  // guarded by mu_
  std::uint64_t holds_ = 0;                                 // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  std::set<std::uint16_t> ended_;                           // guarded by mu_
  std::map<std::uint16_t, std::deque<std::uint64_t>> recorded_;  // guarded by mu_
};

}  // namespace rtc_bridge::impl
