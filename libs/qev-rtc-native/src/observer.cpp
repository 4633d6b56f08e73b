/*
 * Translates the bridge's callbacks into deliveries on handler slots. Each callback checks a
 * reported state as a plain number, casts it to the backend's enum and hands it to one slot of a
 * shared PeerObserver or DataChannelHandlers. The boxes hold no other state, so handlers can be
 * installed or cleared while the bridge still owns a box. A callback that finds its slot empty
 * does nothing, not even the range check.
 */
#include "observer.hpp"

#include "qev/rtc/fatal.hpp"

namespace qev::rtc::native::impl {
namespace {

// Widens an enum to a signed number, so that values outside the named ones can be compared before
// a handler sees them.
template <class T>
std::int64_t raw(T value) {
  return static_cast<std::int64_t>(value);
}

// The casts rely on the bridge's enums and the backend's having the same numbering, apart from the
// one ICE value mapped by hand.
class PeerBox final : public rtc_bridge::PeerConnectionObserver {
 public:
  explicit PeerBox(std::shared_ptr<PeerObserver> o) : o_(std::move(o)) {}

  void on_signaling_change(rtc_bridge::SignalingState s) override {
    o_->signaling.deliver([&] { check(raw(s), 5, "unknown SignalingState"); },
                          static_cast<SignalingState>(raw(s)));
  }
  void on_standardized_ice_connection_change(rtc_bridge::IceConnectionState s) override {
    // Value 7 is let through and folded into Closed, so 6 and 7 both reach the handler as Closed
    // while 8 is fatal.
    o_->ice_connection.deliver([&] { check(raw(s), 7, "unknown IceConnectionState"); },
                               raw(s) == 7 ? IceConnectionState::Closed : static_cast<IceConnectionState>(raw(s)));
  }
  void on_connection_change(rtc_bridge::PeerConnectionState s) override {
    o_->connection.deliver([&] { check(raw(s), 5, "unknown PeerConnectionState"); },
                           static_cast<PeerConnectionState>(raw(s)));
  }
  void on_ice_gathering_change(rtc_bridge::IceGatheringState s) override {
    o_->gathering.deliver([&] { check(raw(s), 2, "unknown IceGatheringState"); },
                          static_cast<IceGatheringState>(raw(s)));
  }
  void on_ice_candidate(std::shared_ptr<rtc_bridge::IceCandidate> c) override {
    o_->candidate.deliver_plain(std::move(c));
  }
  void on_ice_candidate_error(const std::string&, std::int32_t, const std::string&, std::int32_t code,
                              const std::string&) override {
    o_->candidate_error.deliver_plain(code);
  }
  void on_negotiation_needed_event(std::uint32_t) override { o_->negotiation_needed.deliver_plain(); }
  void on_track(std::shared_ptr<rtc_bridge::RtpTransceiver> t) override { o_->track.deliver_plain(std::move(t)); }
  void on_data_channel(std::shared_ptr<rtc_bridge::DataChannel> c) override {
    o_->data_channel.deliver_plain(std::move(c));
  }
  // Everything else keeps the base class's empty defaults: ignored.

 private:
  // Both bounds are inclusive: a maximum of 5 accepts the six values 0 to 5.
  static void check(std::int64_t value, std::int64_t max, const char* message) {
    if (value < 0 || value > max) fatal(message);
  }
  // Shared with the connection's record, so the slots stay valid for as long as the bridge keeps
  // this box.
  std::shared_ptr<PeerObserver> o_;
};

class ChannelBox final : public rtc_bridge::DataChannelObserver {
 public:
  explicit ChannelBox(std::shared_ptr<DataChannelHandlers> h) : h_(std::move(h)) {}
  void on_state_change(rtc_bridge::DataChannelState s) override {
    h_->state.deliver(
        [&] {
          if (raw(s) < 0 || raw(s) > 3) fatal("unknown data channel state");
        },
        static_cast<DataChannelState>(raw(s)));
  }
  // The buffer is passed on by reference, without a copy at this point.
  void on_message(const rtc_bridge::DataBufferView& m) override { h_->message.deliver_plain(m); }
  // The reported amount is discarded; the handler learns only that something changed.
  void on_buffered_amount_change(std::uint64_t) override { h_->buffered_amount.deliver_plain(); }

 private:
  std::shared_ptr<DataChannelHandlers> h_;
};

}  // namespace

// Slots are emptied one after another, each waiting for its own running handler. Handlers of slots
// further down can still run until their turn comes.
void PeerObserver::clear_all() {
  signaling.clear();
  ice_connection.clear();
  connection.clear();
  gathering.clear();
  candidate.clear();
  candidate_error.clear();
  negotiation_needed.clear();
  track.clear();
  data_channel.clear();
}

void DataChannelHandlers::clear_all() {
  state.clear();
  message.clear();
  buffered_amount.clear();
}

std::unique_ptr<rtc_bridge::PeerConnectionObserver> make_peer_box(std::shared_ptr<PeerObserver> observer) {
  return std::make_unique<PeerBox>(std::move(observer));
}

std::unique_ptr<rtc_bridge::DataChannelObserver> make_channel_box(std::shared_ptr<DataChannelHandlers> handlers) {
  return std::make_unique<ChannelBox>(std::move(handlers));
}

}  // namespace qev::rtc::native::impl
