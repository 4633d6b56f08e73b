// The four pre-negotiated data channels of a connection.
#include "peer.hpp"
#include "qev/rtc_native/native_error.hpp"
#include "tavro/support/text.hpp"

namespace qev::rtc::native::impl {
namespace {

using tavro::support::err;

struct ChannelConfig {
  const char* label;
  bool ordered;
  bool no_retransmits;
};

ChannelConfig config_of(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Ctl: return {"ctl", true, false};
    case ChannelKind::Ptr: return {"ptr", false, true};  // a lost pointer update is not resent
    case ChannelKind::File: return {"file", true, false};
    case ChannelKind::Control: return {"control", true, false};
  }
  return {"ctl", true, false};
}

std::size_t index_of(ChannelKind kind) { return static_cast<std::size_t>(kind); }

DataChannelState state_of(const rtc_bridge::DataChannel& channel) {
  const auto raw = static_cast<std::int64_t>(channel.state());
  return (raw < 0 || raw > 3) ? DataChannelState::Closed : static_cast<DataChannelState>(raw);
}

std::optional<ChannelSlot> slot_copy(PeerShared& s, ChannelKind kind) {
  std::lock_guard lock(s.connection_mu);
  return s.channels[index_of(kind)];
}

// The amount is read under the low-water lock (a leaf lock; the read does not
// wait for the stack's threads), so that a send and a drain report set `above`
// in the order of their reads: a drain reported between a send and its read of
// the amount cannot leave `above` set with no report left to clear it.
// True when the amount went from above the mark to not above.
bool observe(LowWater& lw, const rtc_bridge::DataChannel& channel) {
  std::lock_guard lock(lw.mu);
  const bool was_above = lw.above;
  lw.above = lw.threshold < channel.buffered_amount();
  return was_above && !lw.above;
}

RtcResult<std::shared_ptr<rtc_bridge::DataChannel>> create_native(PeerShared& s, ChannelKind kind) {
  const ChannelConfig config = config_of(kind);
  rtc_bridge::DataChannelInit init;
  init.ordered = config.ordered;
  init.has_max_retransmits = config.no_retransmits;
  init.max_retransmits = 0;
  init.negotiated = true;
  init.id = static_cast<std::int32_t>(kind);
  auto created = s.native->create_data_channel(config.label, init);
  if (!created) return err(RtcError::from_native(native_error_of_text(created.error().message)));
  return std::move(*created);
}

// Makes the Control channel in the stack once, before the transport exists;
// it stays unseen (no observer) until the engine opens it.
void reserve_control(PeerShared& s) {
  {
    std::lock_guard lock(s.connection_mu);
    if (s.reserved_control || s.channels[index_of(ChannelKind::Control)]) return;
  }
  auto created = create_native(s, ChannelKind::Control);
  if (!created) return;  // opening Control later makes it or reports why not
  std::unique_lock lock(s.connection_mu);
  if (s.reserved_control || s.channels[index_of(ChannelKind::Control)] || s.closed.load()) {
    lock.unlock();
    (*created)->close();
    return;
  }
  s.reserved_control = std::move(*created);
}

}  // namespace

RtcResult<void> NativeRtcPeer::open_channel(ChannelKind kind) {
  auto& s = *s_;
  if (s.closed.load()) return err(RtcError::closed());
  {
    std::lock_guard lock(s.connection_mu);
    if (s.channels[index_of(kind)]) return err(RtcError::channel(kind, ChannelProblem::AlreadyOpen));
  }
  std::shared_ptr<rtc_bridge::DataChannel> channel;
  if (kind == ChannelKind::Control) {
    std::lock_guard lock(s.connection_mu);
    channel = std::exchange(s.reserved_control, nullptr);
  }
  if (!channel) {
    auto created = create_native(s, kind);
    if (!created) return err(std::move(created).error());
    channel = std::move(*created);
  }
  if (kind != ChannelKind::Control) reserve_control(s);

  ChannelSlot slot{channel, std::make_shared<LowWater>(), std::make_shared<DataChannelHandlers>()};
  std::weak_ptr<PeerShared> weak = s_;
  slot.handlers->state.set([weak, kind](DataChannelState state) {
    if (auto p = weak.lock()) emit(*p, ChannelStateChanged{kind, state});
  });
  slot.handlers->message.set([weak, kind](const rtc_bridge::DataBufferView& m) {
    auto p = weak.lock();
    if (!p) return;
    std::vector<std::uint8_t> bytes(m.data, m.data + (m.data ? m.size : 0));
    emit(*p, ChannelMessage{kind, std::move(bytes), m.binary});
  });
  std::weak_ptr<rtc_bridge::DataChannel> weak_channel = channel;
  slot.handlers->buffered_amount.set([weak, weak_channel, low_water = slot.low_water, kind] {
    auto p = weak.lock();
    auto c = weak_channel.lock();
    if (!p || !c) return;
    if (observe(*low_water, *c)) emit(*p, ChannelLowWater{kind});
  });
  channel->register_observer(make_channel_box(slot.handlers));

  DataChannelState state = DataChannelState::Connecting;
  {
    std::unique_lock lock(s.connection_mu);
    if (s.channels[index_of(kind)]) {
      lock.unlock();
      slot.handlers->clear_all();
      channel->close();
      return err(RtcError::channel(kind, ChannelProblem::AlreadyOpen));
    }
    s.channels[index_of(kind)] = slot;
    state = state_of(*channel);
  }
  // A channel whose transport was already up never reports its opening again.
  if (state == DataChannelState::Open) emit(s, ChannelStateChanged{kind, DataChannelState::Open});
  return {};
}

DataChannelState NativeRtcPeer::channel_state(ChannelKind kind) const {
  auto slot = slot_copy(*s_, kind);
  return slot ? state_of(*slot->channel) : DataChannelState::Closed;
}

RtcResult<std::uint64_t> NativeRtcPeer::buffered_amount(ChannelKind kind) const {
  if (s_->closed.load()) return err(RtcError::closed());
  auto slot = slot_copy(*s_, kind);
  if (!slot) return err(RtcError::channel(kind, ChannelProblem::NotOpened));
  return slot->channel->buffered_amount();
}

RtcResult<void> NativeRtcPeer::set_low_water(ChannelKind kind, std::uint64_t threshold) {
  if (s_->closed.load()) return err(RtcError::closed());
  auto slot = slot_copy(*s_, kind);
  if (!slot) return err(RtcError::channel(kind, ChannelProblem::NotOpened));
  std::lock_guard lock(slot->low_water->mu);
  slot->low_water->threshold = threshold;
  slot->low_water->above = threshold < slot->channel->buffered_amount();
  return {};
}

tavro::support::Result<void, ChannelSendError> NativeRtcPeer::send(ChannelKind kind,
                                                                   std::span<const std::uint8_t> data,
                                                                   bool binary) {
  if (callback_depth() != 0) return err(ChannelSendError{ChannelSendErrorKind::Reentrant});
  if (s_->closed.load()) return err(ChannelSendError{ChannelSendErrorKind::Unavailable});
  auto slot = slot_copy(*s_, kind);
  if (!slot) return err(ChannelSendError{ChannelSendErrorKind::Unavailable});
  const auto state = state_of(*slot->channel);
  if (state != DataChannelState::Open) return err(ChannelSendError{ChannelSendErrorKind::NotOpen, state});
  if (!binary && !tavro::support::is_valid_utf8({reinterpret_cast<const char*>(data.data()), data.size()}))
    return err(ChannelSendError{ChannelSendErrorKind::Rejected});
  if (!slot->channel->try_send(data, binary)) return err(ChannelSendError{ChannelSendErrorKind::Rejected});
  observe(*slot->low_water, *slot->channel);  // a send never reports a drain itself
  return {};
}

}  // namespace qev::rtc::native::impl
