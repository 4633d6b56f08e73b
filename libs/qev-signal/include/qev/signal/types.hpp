#pragma once
// Values the signaling client exchanges with its user: errors, the reasons a
// connection ended, the classes of server notices, the connection states and
// the events reported on the client's event queue.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "qev/proto/envelope.hpp"
#include "qev/proto/error.hpp"

namespace qev::signal {

// Every duration of the client: whole nanoseconds.
using Duration = std::chrono::nanoseconds;

enum class SignalingErrorKind : std::uint8_t {
  RandomUnavailable = 0,
  BadServerAddress = 1,
  Malformed = 2,
  Frame = 3,
  NotQueueable = 4,
  Closed = 5,
  RoomFull = 6,
};
// The variant's name ("RandomUnavailable", ...).
std::string_view text(SignalingErrorKind k);
std::optional<SignalingErrorKind> parse_signaling_error_kind(std::string_view name);

struct SignalingError {
  SignalingErrorKind kind = SignalingErrorKind::Closed;
  // Only for Frame: the refusal of the envelope writer.
  proto::ProtocolError frame{};

  static SignalingError of(SignalingErrorKind k) { return {k, {}}; }
  static SignalingError frame_error(proto::ProtocolError e) { return {SignalingErrorKind::Frame, e}; }
  bool operator==(const SignalingError& o) const {
    return kind == o.kind && (kind != SignalingErrorKind::Frame || frame == o.frame);
  }
};
// The display text, e.g. "the room is full" or "the frame cannot be sent: field `to` is missing".
std::string text(const SignalingError& e);

// The class of an error text sent by the server.
enum class ServerNotice : std::uint8_t { RoomFull = 0, InvalidJson = 1, Rejected = 2, Other = 3 };
std::string_view text(ServerNotice n);
std::optional<ServerNotice> parse_server_notice(std::string_view name);

enum class DisconnectKind : std::uint8_t {
  DialFailed = 0,
  HandshakeTimeout = 1,
  HttpStatus = 2,
  PeerClosed = 3,
  Io = 4,
  Idle = 5,
  NetworkChanged = 6,
};
std::string_view text(DisconnectKind k);
std::optional<DisconnectKind> parse_disconnect_kind(std::string_view name);

// Why one connection ended; `status` only for HttpStatus.
struct DisconnectReason {
  DisconnectKind kind = DisconnectKind::DialFailed;
  std::uint16_t status = 0;

  static DisconnectReason of(DisconnectKind k) { return {k, 0}; }
  static DisconnectReason http(std::uint16_t status) { return {DisconnectKind::HttpStatus, status}; }
  bool operator==(const DisconnectReason&) const = default;
};
// "Idle", "HttpStatus(404)", ...
std::string text(const DisconnectReason& r);

// The published connection state; its index is the published u8 value.
enum class ConnectionState : std::uint8_t {
  Idle = 0,
  Dialling = 1,
  Connected = 2,
  ReconnectWaiting = 3,
  Offline = 4,
  Closed = 5,
};
std::string_view text(ConnectionState s);
std::optional<ConnectionState> parse_connection_state(std::string_view name);

// What the client reports, in the order their causes were handled.
namespace events {
struct Dialling { std::uint32_t attempt = 0; bool operator==(const Dialling&) const = default; };
struct Connected { bool operator==(const Connected&) const = default; };
struct Inbound { proto::Envelope envelope; bool operator==(const Inbound&) const = default; };
struct FrameDropped { proto::ProtocolError error; bool operator==(const FrameDropped&) const = default; };
struct Notice { ServerNotice notice = ServerNotice::Other; bool operator==(const Notice&) const = default; };
struct Disconnected { DisconnectReason reason; bool operator==(const Disconnected&) const = default; };
struct ReconnectScheduled {
  std::uint32_t attempt = 0;
  Duration delay{};  // unscaled
  bool operator==(const ReconnectScheduled&) const = default;
};
struct OutboxOverflow { std::uint64_t dropped = 0; bool operator==(const OutboxOverflow&) const = default; };
struct GaveUp { bool operator==(const GaveUp&) const = default; };
struct Terminal { SignalingError error; bool operator==(const Terminal&) const = default; };
struct Closed { bool operator==(const Closed&) const = default; };
}  // namespace events

using SignalingEvent =
    std::variant<events::Dialling, events::Connected, events::Inbound, events::FrameDropped,
                 events::Notice, events::Disconnected, events::ReconnectScheduled,
                 events::OutboxOverflow, events::GaveUp, events::Terminal, events::Closed>;
// The event's name ("Dialling", "Inbound", ...).
std::string_view event_name(const SignalingEvent& e);

}  // namespace qev::signal

template <>
struct fmt::formatter<qev::signal::DisconnectReason> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::signal::DisconnectReason& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::signal::text(r), ctx);
  }
};
template <>
struct fmt::formatter<qev::signal::SignalingError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::signal::SignalingError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::signal::text(e), ctx);
  }
};
