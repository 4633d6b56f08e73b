// State queries and configuration of a peer connection, read and changed on
// the connection's own thread.
#include <optional>
#include <type_traits>

#include "enum_table.hpp"
#include "peer_connection/ice_config.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/session_description.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace {

constexpr std::string_view kPcStateTag = "src/pc_state.cpp";

using impl::PcCore;

// One state property of the stack, read on the connection's thread; `fallback`
// when the connection is closed or its thread did not answer in time.
// `failed`, when given, is what the state reads once the observer heard of a
// failure inside the stack, which the stack's own value never shows.
template <class Gst, class State>
State read_state(const std::shared_ptr<PcCore>& core, const char* property, State fallback,
                 bool closed_counts,
                 std::optional<std::type_identity_t<State>> failed = std::nullopt) {
  const auto read = [core, property, fallback, closed_counts, failed] {
    if (closed_counts && core->closed.load()) return fallback;
    if (failed && core->failure_reported.load()) return *failed;
    Gst s{};
    g_object_get(core->webrtc, property, &s, nullptr);
    return impl::from_gst(s);
  };
  auto state = impl::run_on_owner<State>(*core, read);
  if (!state) {
    // A busy thread is no closed connection: the stack's own value, read here.
    impl::bridge_log(Severity::Error, kPcStateTag,
                     std::string("the connection's thread did not answer in time: ") + property);
    return read();
  }
  return *state;
}

Fallible<tavro::support::Ok> apply_configuration(PcCore& core,
                                                 const RtcConfiguration& configuration) {
  if (core.closed.load()) return fail(impl::closed_error());
  const auto gst = impl::to_gst_ice_config(configuration);
  // Nothing is applied when a URL cannot be read: a relay-only call without
  // its relay would never connect, and say nothing.
  if (!gst.refused.empty())
    return fail(RtcError::make(RtcErrorType::SyntaxError,
                               "ICE server URL could not be read (" + gst.refused.front() + ")"));
  if (gst.stun) g_object_set(core.webrtc, "stun-server", gst.stun->c_str(), nullptr);
  for (const auto& uri : gst.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(core.webrtc, "add-turn-server", uri.c_str(), &ok);
    if (!ok)
      return fail(
          RtcError::make(RtcErrorType::InvalidParameter, "the stack refused a TURN server"));
  }
  g_object_set(
      core.webrtc, "ice-transport-policy",
      gst.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
      nullptr);
  return tavro::support::Ok{};
}

}  // namespace

SignalingState PeerConnection::signaling_state() const {
  return read_state<GstWebRTCSignalingState>(core_, "signaling-state", SignalingState::Closed,
                                             true);
}

IceConnectionState PeerConnection::ice_connection_state() const {
  return read_state<GstWebRTCICEConnectionState>(
      core_, "ice-connection-state", IceConnectionState::Closed, true, IceConnectionState::Failed);
}

PeerConnectionState PeerConnection::peer_connection_state() const {
  return read_state<GstWebRTCPeerConnectionState>(
      core_, "connection-state", PeerConnectionState::Closed, true, PeerConnectionState::Failed);
}

IceGatheringState PeerConnection::ice_gathering_state() const {
  return read_state<GstWebRTCICEGatheringState>(core_, "ice-gathering-state",
                                                IceGatheringState::New, false);
}

Fallible<tavro::support::Ok> PeerConnection::set_configuration(
    const RtcConfiguration& configuration) {
  auto result = impl::run_on_owner<Fallible<tavro::support::Ok>>(
      *core_, [core = core_, configuration] { return apply_configuration(*core, configuration); });
  if (!result) return fail(impl::no_answer());
  return std::move(*result);
}

std::unique_ptr<SessionDescription> PeerConnection::current_remote_description() {
  auto taken = impl::run_on_owner<std::unique_ptr<SessionDescription>>(
      *core_, [core = core_]() -> std::unique_ptr<SessionDescription> {
        GstWebRTCSessionDescription* desc = nullptr;
        g_object_get(core->webrtc, "current-remote-description", &desc, nullptr);
        if (!desc) return nullptr;
        impl::GCharPtr text(gst_sdp_message_as_text(desc->sdp));
        const SdpType type = impl::from_gst(desc->type);
        gst_webrtc_session_description_free(desc);
        return SessionDescription::from_stack(type, text ? text.get() : "");
      });
  return taken ? std::move(*taken) : nullptr;
}

}  // namespace rtc_bridge
