#pragma once
// Where the bridge's callbacks enter the backend. The bridge owns one box per
// connection and per channel; each box holds a shared reference to handler
// slots that the backend fills and clears. A slot is guarded by its own mutex,
// held for the whole handler call, so clearing a slot waits for a running
// handler and no handler runs after its slot was cleared.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qev/rtc/types.hpp"
#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/observers.hpp"
#include "rtc_bridge/rtp.hpp"
#include "rtc_bridge/session_description.hpp"

namespace qev::rtc::native::impl {

template <class... Args>
class HandlerSlot {
 public:
  using Fn = std::function<void(Args...)>;
  void set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void clear() { set(nullptr); }
  // `check` runs only when a handler is installed (range checks of values).
  template <class Check, class... A>
  void deliver(Check check, A&&... args) {
    std::lock_guard lock(mu_);
    if (!fn_) return;
    check();
    fn_(std::forward<A>(args)...);
  }
  template <class... A>
  void deliver_plain(A&&... args) {
    deliver([] {}, std::forward<A>(args)...);
  }

 private:
  std::mutex mu_;
  Fn fn_;
};

// The nine forwarded callbacks of one peer connection.
struct PeerObserver {
  HandlerSlot<SignalingState> signaling;
  HandlerSlot<IceConnectionState> ice_connection;
  HandlerSlot<PeerConnectionState> connection;
  HandlerSlot<IceGatheringState> gathering;
  HandlerSlot<std::shared_ptr<rtc_bridge::IceCandidate>> candidate;
  HandlerSlot<std::int32_t> candidate_error;  // the code only: the rest may name servers
  HandlerSlot<> negotiation_needed;
  HandlerSlot<std::shared_ptr<rtc_bridge::RtpTransceiver>> track;
  HandlerSlot<std::shared_ptr<rtc_bridge::DataChannel>> data_channel;

  void clear_all();
};

// The three callbacks of one data channel.
struct DataChannelHandlers {
  HandlerSlot<DataChannelState> state;
  HandlerSlot<const rtc_bridge::DataBufferView&> message;
  HandlerSlot<> buffered_amount;

  void clear_all();
};

// The box the bridge owns for one connection.
std::unique_ptr<rtc_bridge::PeerConnectionObserver> make_peer_box(std::shared_ptr<PeerObserver> observer);
// The box the bridge owns for one channel.
std::unique_ptr<rtc_bridge::DataChannelObserver> make_channel_box(std::shared_ptr<DataChannelHandlers> handlers);

}  // namespace qev::rtc::native::impl
