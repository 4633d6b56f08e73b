/*
 * Defines the values exchanged with the connection logic and the state kept between two calls.
 * Each event from outside becomes one MachineInput, and step answers it with a vector of
 * MachineAction. Reports to the user are actions too, so they share one ordered list with the
 * dials, teardowns and timer orders. Sockets and timers appear only as 64-bit numbers, which lets
 * a late event be compared with the number currently held. The private helpers take that same
 * output vector by reference.
 */
#pragma once
// The connection decisions of the signaling client: one input in, a list of
// actions out. The machine reads no clock, does no I/O and draws no system
// randomness; its jitter comes from a seeded SplitMix64.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "qev/signal/types.hpp"

namespace qev::signal::impl {

namespace input {
// The defaulted comparisons here and below let whole inputs and actions, and vectors of them, be
// compared with ==. A new member therefore needs a type that has == itself.
struct Start { bool operator==(const Start&) const = default; };
struct Close { bool operator==(const Close&) const = default; };
struct Retry { bool operator==(const Retry&) const = default; };
struct NetworkChanged { bool operator==(const NetworkChanged&) const = default; };
struct FrameReceived { std::uint64_t socket = 0; bool operator==(const FrameReceived&) const = default; };
struct Terminal { std::uint64_t socket = 0; bool operator==(const Terminal&) const = default; };
struct SocketEnded {
  std::uint64_t socket = 0;
  DisconnectReason reason;
  bool operator==(const SocketEnded&) const = default;
};
struct TimerFired { std::uint64_t timer = 0; bool operator==(const TimerFired&) const = default; };
}  // namespace input

using MachineInput = std::variant<input::Start, input::Close, input::Retry, input::NetworkChanged,
                                  input::FrameReceived, input::Terminal, input::SocketEnded,
                                  input::TimerFired>;

namespace report {
struct Dialling { std::uint32_t attempt = 0; std::uint64_t socket = 0; bool operator==(const Dialling&) const = default; };
struct Connected { std::uint64_t socket = 0; bool operator==(const Connected&) const = default; };
struct Disconnected {
  std::uint64_t socket = 0;
  DisconnectReason reason;
  bool operator==(const Disconnected&) const = default;
};
struct ReconnectScheduled {
  std::uint32_t attempt = 0;
  Duration delay{};
  bool operator==(const ReconnectScheduled&) const = default;
};
struct GaveUp { bool operator==(const GaveUp&) const = default; };
struct Terminal { bool operator==(const Terminal&) const = default; };
struct Closed { bool operator==(const Closed&) const = default; };
}  // namespace report

using Report = std::variant<report::Dialling, report::Connected, report::Disconnected,
                            report::ReconnectScheduled, report::GaveUp, report::Terminal,
                            report::Closed>;

namespace action {
struct Dial { std::uint64_t socket = 0; bool operator==(const Dial&) const = default; };
struct TearDown { std::uint64_t socket = 0; bool operator==(const TearDown&) const = default; };
struct ArmTimer {
  std::uint64_t timer = 0;
  Duration delay{};  // unscaled
  bool operator==(const ArmTimer&) const = default;
};
struct CancelTimer { bool operator==(const CancelTimer&) const = default; };
// Inside this struct the bare name Report means the struct itself, so the member type has to be
// written impl::Report.
struct Report {
  impl::Report report;
  bool operator==(const Report&) const = default;
};
}  // namespace action

using MachineAction =
    std::variant<action::Dial, action::TearDown, action::ArmTimer, action::CancelTimer, action::Report>;

// One value of the jitter generator (SplitMix64), in [0, 1).
double next_jitter(std::uint64_t& state);

// The back-off delay of attempt `n` with jitter `j`: min(0.5 s * 2^n, 15 s) times
// a factor in [0.8, 1.2).
Duration reconnect_delay(std::int64_t attempt, double jitter);

class ConnectionMachine {
 public:
  ConnectionMachine(std::uint32_t max_attempts, std::uint64_t seed);

  std::vector<MachineAction> step(const MachineInput& in);

  ConnectionState state() const { return state_; }
  std::uint64_t socket_id() const { return socket_id_; }
  std::uint32_t attempt() const { return attempt_; }
  std::uint32_t max_attempts() const { return max_attempts_; }
  // One optional holds the number, so at most one timer counts as armed. That is why CancelTimer
  // needs no number while TimerFired carries one.
  std::optional<std::uint64_t> armed_timer() const { return armed_timer_; }
  bool socket_present() const { return socket_present_; }

 private:
  void begin_dial(std::vector<MachineAction>& out);
  void redial_now(std::vector<MachineAction>& out);
  void cancel_timer(std::vector<MachineAction>& out);
  void tear_down(std::vector<MachineAction>& out);
  // Both tests are needed, because the number alone can match when there is no socket. In a new
  // machine socket_id_ is 0, and an event left at its default also carries 0; only socket_present_
  // being false makes the result false.
  bool is_current(std::uint64_t socket) const { return socket_present_ && socket == socket_id_; }

  std::optional<std::uint64_t> armed_timer_;
  std::uint64_t socket_id_ = 0;
  // Has no initializer, like max_attempts_, so the constructor has to set both. Equal states give
  // equal jitter, which makes a run repeatable from its seed.
  std::uint64_t rng_state_;
  std::uint64_t timer_counter_ = 0;
  std::uint32_t attempt_ = 0;
  std::uint32_t max_attempts_;
  bool socket_present_ = false;
  bool connected_ = false;
  ConnectionState state_ = ConnectionState::Idle;
};

}  // namespace qev::signal::impl
