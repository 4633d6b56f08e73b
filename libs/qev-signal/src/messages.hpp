#pragma once
// What crosses between the client handle, the driver and the socket tasks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qev/proto/envelope.hpp"
#include "qev/signal/types.hpp"

namespace qev::signal::impl {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A queued reaction is worth sending for this long (not scaled).
inline constexpr Duration kReactionLifetime = std::chrono::milliseconds(2500);
// How long a leave waits for the server to close the socket (scaled).
inline constexpr Duration kLeaveLinger = std::chrono::seconds(1);
// Commands handled after one wait, besides the first.
inline constexpr std::size_t kCommandBatch = 512;

namespace command {
struct PlainFrame { std::string text; std::uint64_t socket = 0; };
struct Reaction { std::string text; Instant expires_at; };
struct DoorFrame { std::string text; std::uint64_t socket = 0; };
struct SetParticipant { std::string join_frame; proto::Participant participant; };
struct Retry {};
struct NetworkChanged {};
struct Leave {};
}  // namespace command

using ClientCommand = std::variant<command::PlainFrame, command::Reaction, command::DoorFrame,
                                   command::SetParticipant, command::Retry, command::NetworkChanged,
                                   command::Leave>;

struct WriterItem {
  std::string text;
  std::optional<Instant> expires_at;
  bool ack = false;
};

namespace socket_event {
struct Opened {};
struct Text { std::string text; };
struct Written {};
struct Ended { DisconnectReason reason; };
}  // namespace socket_event

struct SocketEvent {
  std::uint64_t socket = 0;
  std::variant<socket_event::Opened, socket_event::Text, socket_event::Written, socket_event::Ended> what;
};

}  // namespace qev::signal::impl
