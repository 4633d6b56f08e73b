// Creation, state queries, configuration and close of one connection.
#include "peer.hpp"

#include <atomic>

#include "factory_state.hpp"
#include "qev/log/log.hpp"
#include "qev/rtc_native/configuration.hpp"
#include "qev/rtc_native/native_error.hpp"

namespace qev::rtc::native {

// Shared by create_peer and set_configuration, so a connection is created and reconfigured under
// the same rules.
rtc_bridge::RtcConfiguration to_rtc_configuration(const IceConfig& config) {
  rtc_bridge::RtcConfiguration out;
  for (auto& entry : ice_server_entries(config)) {
    rtc_bridge::IceServer server;
    server.urls = entry.urls;
    // Entries without credentials leave the user name and password at their defaults.
    if (entry.credentials) {
      server.username = entry.credentials->username;
      server.password = entry.credentials->credential;
    }
    out.ice_servers.push_back(std::move(server));
  }
  // With relay_only set, only relayed candidates are used, so connections go through a TURN
  // server.
  out.ice_transport_type =
      config.relay_only ? rtc_bridge::IceTransportsType::Relay : rtc_bridge::IceTransportsType::All;
  // Keeps gathering candidates after the first round, so that a change of network can bring new
  // ones.
  out.continual_gathering_policy = rtc_bridge::ContinualGatheringPolicy::GatherContinually;
  out.extra_option = false;
  return out;
}

namespace impl {
namespace {
// Starts at 1 and is shared by all connections in the process.
std::atomic<PeerId> g_next_peer_id{1};
}

// This is the id of the factory, so connections of one factory log the same number; 0 means there
// is no factory.
std::uint64_t PeerShared::engine_id() const { return factory ? factory->id : 0; }

// Builds the native connection first and the shared record around it. The observer's slots are
// still empty at that point, so callbacks arriving before install_peer_handlers are dropped.
RtcResult<std::unique_ptr<RtcPeer>> create_peer(std::shared_ptr<FactoryState> factory, const IceConfig& config,
                                                RtcEventSink events) {
  auto observer = std::make_shared<PeerObserver>();
  auto native = factory->native->create_peer_connection(to_rtc_configuration(config), make_peer_box(observer));
  // Leaves before the live count is raised, so a failed creation has nothing to undo.
  if (!native) return tavro::support::err(RtcError::from_native(native_error_of_text(native.error().message)));

  auto shared = std::make_shared<PeerShared>();
  shared->factory = std::move(factory);
  shared->events = std::move(events);
  shared->native = std::move(*native);
  shared->observer = std::move(observer);
  shared->created_at = std::chrono::steady_clock::now();
  shared->id = g_next_peer_id.fetch_add(1);
  // Balanced by the decrement in close(), which the destructor guarantees is reached.
  shared->factory->live_connections.fetch_add(1);
  start_statistics_task(shared);  // before any handler can wake it
  install_peer_handlers(shared);
  QEV_DEBUG(kPeerTarget).u64("engine", shared->engine_id()).msg("peer connection created");
  return std::unique_ptr<RtcPeer>(std::make_unique<NativeRtcPeer>(std::move(shared)));
}

NativeRtcPeer::~NativeRtcPeer() {
  // close() sets the flag itself, so a peer that was closed properly passes through here silently.
  if (!s_->closed.load()) {
    QEV_WARN(kPeerTarget)
        .u64("engine", s_->engine_id())
        .msg("a peer connection was dropped without close(); closing it now");
    close();
  }
}

// Always fails; a closed peer gets the closed error so that callers can tell it from the
// unsupported request.
RtcResult<void> NativeRtcPeer::restart_ice() {
  if (s_->closed.load()) return tavro::support::err(RtcError::closed());
  // The stack cannot restart ICE in place; the peer link rebuilds the connection.
  return tavro::support::err(RtcError::invalid_state("restarting ICE in place is not supported; rebuild the connection"));
}

RtcResult<void> NativeRtcPeer::set_configuration(const IceConfig& config) {
  if (s_->closed.load()) return tavro::support::err(RtcError::closed());
  auto applied = s_->native->set_configuration(to_rtc_configuration(config));
  if (!applied) return tavro::support::err(RtcError::from_native(native_error_of_text(applied.error().message)));
  return {};
}

// The flag answers before the native object is asked, so Closed is returned from the moment
// close() begins, even while the native connection is still shutting down.
SignalingState NativeRtcPeer::signaling_state() const {
  if (s_->closed.load()) return SignalingState::Closed;
  return signaling_state_from(static_cast<std::int64_t>(s_->native->signaling_state()));
}

IceConnectionState NativeRtcPeer::ice_connection_state() const {
  if (s_->closed.load()) return IceConnectionState::Closed;
  return ice_connection_state_from(static_cast<std::int64_t>(s_->native->ice_connection_state()));
}

PeerConnectionState NativeRtcPeer::connection_state() const {
  if (s_->closed.load()) return PeerConnectionState::Closed;
  return peer_connection_state_from(static_cast<std::int64_t>(s_->native->peer_connection_state()));
}

// Has no shortcut for a closed peer: the native object is asked in every case.
IceGatheringState NativeRtcPeer::ice_gathering_state() const {
  return ice_gathering_state_from(static_cast<std::int64_t>(s_->native->ice_gathering_state()));
}

// Shuts down in a fixed order: background work, channels, native connection, final events, then
// the handler slots. Doing it in another order could lose the closed events or let handlers run on
// a half-closed record.
void NativeRtcPeer::close() {
  auto& s = *s_;
  // The exchange lets exactly one caller through; repeated or concurrent calls return at once,
  // possibly before the first has finished.
  if (s.closed.exchange(true)) return;
  if (s.factory) s.factory->live_connections.fetch_sub(1);
  stop_statistics(s);
  stop_taps(s);

  // Channels are moved out under the lock and closed after it is released, because handlers such
  // as on_track need the same lock.
  std::vector<ChannelSlot> channels;
  std::shared_ptr<rtc_bridge::DataChannel> reserved;
  {
    std::lock_guard lock(s.connection_mu);
    for (auto& slot : s.channels)
      if (slot) {
        channels.push_back(std::move(*slot));
        // Moving from the optional's value leaves it engaged, so it must be reset to count as
        // empty.
        slot.reset();
      }
    reserved = std::exchange(s.reserved_control, nullptr);
  }
  for (auto& c : channels) c.channel->close();
  if (reserved) reserved->close();
  s.native->close();

  // The numbers 5, 6 and 5 are the closed values of the three states. If the last states were 1, 2
  // and 5, the first two closed events are emitted and the third is skipped as already reported.
  std::uint8_t signaling = 0, ice = 0, connection = 0;
  {
    std::lock_guard lock(s.state_mu);
    signaling = std::exchange(s.last_signaling, 5);
    ice = std::exchange(s.last_ice, 6);
    connection = std::exchange(s.last_connection, 5);
  }
  if (signaling != 5) emit(s, SignalingChanged{SignalingState::Closed});
  if (ice != 6) emit(s, IceConnectionChanged{IceConnectionState::Closed});
  if (connection != 5) emit(s, ConnectionChanged{PeerConnectionState::Closed});

  // Must follow the events above, since emit discards everything once this is set.
  s.events_muted.store(true);
  for (auto& c : channels) c.handlers->clear_all();
  s.observer->clear_all();
  s.stats_wake.reset();  // no handler can wake it now; the task holds its own
  // Closed connections are released, not kept: nothing here needs them alive.
  QEV_DEBUG(kPeerTarget).u64("engine", s.engine_id()).boolean("negotiated", s.negotiated.load()).msg("peer connection closed");
}

}  // namespace impl
}  // namespace qev::rtc::native
