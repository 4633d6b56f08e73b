// Names and texts of the client's errors, reasons, notices, states and events.
#include "qev/signal/types.hpp"

#include <array>

namespace qev::signal {

namespace {

template <class E, std::size_t N>
std::optional<E> parse_by_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kErrorNames = {
    "RandomUnavailable", "BadServerAddress", "Malformed", "Frame", "NotQueueable", "Closed", "RoomFull"};
constexpr std::array<std::string_view, 4> kNoticeNames = {"RoomFull", "InvalidJson", "Rejected", "Other"};
constexpr std::array<std::string_view, 7> kDisconnectNames = {
    "DialFailed", "HandshakeTimeout", "HttpStatus", "PeerClosed", "Io", "Idle", "NetworkChanged"};
constexpr std::array<std::string_view, 6> kStateNames = {
    "Idle", "Dialling", "Connected", "ReconnectWaiting", "Offline", "Closed"};
constexpr std::array<std::string_view, 11> kEventNames = {
    "Dialling", "Connected",          "Inbound",        "FrameDropped", "Notice", "Disconnected",
    "ReconnectScheduled", "OutboxOverflow", "GaveUp", "Terminal", "Closed"};

}  // namespace

std::string_view text(SignalingErrorKind k) { return kErrorNames.at(static_cast<std::size_t>(k)); }
std::optional<SignalingErrorKind> parse_signaling_error_kind(std::string_view name) {
  return parse_by_name<SignalingErrorKind>(kErrorNames, name);
}

std::string text(const SignalingError& e) {
  switch (e.kind) {
    case SignalingErrorKind::RandomUnavailable:
      return "secure random generation is unavailable";
    case SignalingErrorKind::BadServerAddress:
      return "the signaling server address is not a wss:// URL (or a ws:// URL to this machine)";
    case SignalingErrorKind::Malformed:
      return "the room or participant of the configuration is malformed";
    case SignalingErrorKind::Frame:
      return "the frame cannot be sent: " + proto::text(e.frame);
    case SignalingErrorKind::NotQueueable:
      return "this frame type cannot be queued";
    case SignalingErrorKind::Closed:
      return "the signaling client is closed";
    case SignalingErrorKind::RoomFull:
      return "the room is full";
  }
  return "the signaling client is closed";
}

std::string_view text(ServerNotice n) { return kNoticeNames.at(static_cast<std::size_t>(n)); }
std::optional<ServerNotice> parse_server_notice(std::string_view name) {
  return parse_by_name<ServerNotice>(kNoticeNames, name);
}

std::string_view text(DisconnectKind k) { return kDisconnectNames.at(static_cast<std::size_t>(k)); }
std::optional<DisconnectKind> parse_disconnect_kind(std::string_view name) {
  return parse_by_name<DisconnectKind>(kDisconnectNames, name);
}

std::string text(const DisconnectReason& r) {
  if (r.kind == DisconnectKind::HttpStatus) return fmt::format("HttpStatus({})", r.status);
  return std::string(text(r.kind));
}

std::string_view text(ConnectionState s) { return kStateNames.at(static_cast<std::size_t>(s)); }
std::optional<ConnectionState> parse_connection_state(std::string_view name) {
  return parse_by_name<ConnectionState>(kStateNames, name);
}

std::string_view event_name(const SignalingEvent& e) { return kEventNames.at(e.index()); }

}  // namespace qev::signal
