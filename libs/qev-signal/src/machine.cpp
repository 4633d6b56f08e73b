// Connection state machine and jittered reconnect back-off.
#include "machine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qev::signal::impl {

namespace {

// Stays at the largest value instead of wrapping round to ids that were used before.
std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Rounded half away from zero; negative -> 0, too large -> the largest count.
std::uint64_t to_nanos(double ns) {
  // Written as a negated test so that NaN gives 0 too.
  if (!(ns > 0)) return 0;
  const double r = std::round(ns);
  // The constant is 2^64, the first value the cast below could not represent.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

Duration as_duration(std::uint64_t ns) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(std::min(ns, most)));
}

}  // namespace

// One step of SplitMix64: advances `state` and returns a number from 0 up to, but not including,
// 1. The same seed therefore gives the same series of delays.
double next_jitter(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // The top 53 bits are as many as a double holds exactly, so the largest result is 1 - 2^-53.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Doubles from 0.5 s and stops at 15 s: attempts 0 to 5 give 0.5, 1, 2, 4, 8 and 15 s. Jitter then
// scales this by about 0.8 to 1.2, after the cap, so attempt 5 waits between 12 and 18 s.
Duration reconnect_delay(std::int64_t attempt, double jitter) {
  const std::int64_t e = std::clamp<std::int64_t>(attempt, 0, 30);
  const double base = std::min(0.5 * std::ldexp(1.0, static_cast<int>(e)), 15.0);
  const std::uint64_t base_ns = to_nanos(base * 1e9);
  // 0.3999999999999999 is what 1.2 - 0.8 gives in doubles; kept so delays match exactly.
  const double factor = std::isnan(jitter) ? 0.8 : 0.8 + std::clamp(jitter, 0.0, 1.0) * 0.3999999999999999;
  const double base_s = static_cast<double>(base_ns / 1'000'000'000u) +
                        static_cast<double>(base_ns % 1'000'000'000u) / 1e9;
  return as_duration(to_nanos(base_s * factor * 1e9));
}

ConnectionMachine::ConnectionMachine(std::uint32_t max_attempts, std::uint64_t seed)
    : rng_state_(seed), max_attempts_(max_attempts) {}

// Emits an action only if a timer is armed, so callers need not check first.
void ConnectionMachine::cancel_timer(std::vector<MachineAction>& out) {
  if (!armed_timer_) return;
  armed_timer_.reset();
  out.emplace_back(action::CancelTimer{});
}

// `socket_present_` limits this to one `TearDown` per dial. The action carries `socket_id_`, so it
// has to come before `redial_now` moves to the next id.
void ConnectionMachine::tear_down(std::vector<MachineAction>& out) {
  if (!socket_present_) return;
  socket_present_ = false;
  out.emplace_back(action::TearDown{socket_id_});
}

// A fresh start with the full number of attempts, used for `Start` and `Retry`.
void ConnectionMachine::begin_dial(std::vector<MachineAction>& out) {
  attempt_ = 0;
  cancel_timer(out);
  tear_down(out);
  redial_now(out);
}

// Keeps `attempt_`, which lets a redial continue the back-off. Callers must already have dropped
// the old socket and timer. The new id makes events still queued from the old socket stale.
void ConnectionMachine::redial_now(std::vector<MachineAction>& out) {
  socket_id_ = saturating_inc(socket_id_);
  socket_present_ = true;
  connected_ = false;
  state_ = ConnectionState::Dialling;
  out.emplace_back(action::Report{report::Dialling{attempt_, socket_id_}});
  out.emplace_back(action::Dial{socket_id_});
}

// Does no I/O: it updates the state and returns the actions in the order the driver must carry
// them out.
std::vector<MachineAction> ConnectionMachine::step(const MachineInput& in) {
  std::vector<MachineAction> out;
  // Closed is final: no input leaves it. Close itself still reports, from any state.
  if (state_ == ConnectionState::Closed && !std::holds_alternative<input::Close>(in)) return out;
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, input::Start>) {
          begin_dial(out);
        } else if constexpr (std::is_same_v<I, input::Retry>) {
          if (state_ == ConnectionState::Offline) begin_dial(out);
        } else if constexpr (std::is_same_v<I, input::NetworkChanged>) {
          switch (state_) {
            case ConnectionState::Dialling:
              // No `Disconnected` is reported here, since this socket was never reported as
              // connected.
              tear_down(out);
              redial_now(out);
              break;
            case ConnectionState::Connected: {
              const std::uint64_t old = socket_id_;
              tear_down(out);
              out.emplace_back(action::Report{
                  report::Disconnected{old, DisconnectReason::of(DisconnectKind::NetworkChanged)}});
              redial_now(out);
              break;
            }
            case ConnectionState::ReconnectWaiting:
              // The attempt count stays, so the next failure continues the back-off.
              cancel_timer(out);
              redial_now(out);
              break;
            case ConnectionState::Idle:
            case ConnectionState::Offline:
            case ConnectionState::Closed:
              break;
          }
        } else if constexpr (std::is_same_v<I, input::FrameReceived>) {
          // The first frame, not the opened socket, counts as connected and resets the attempts. A
          // server that accepts connections but drops them without a frame therefore still meets
          // growing delays.
          if (is_current(i.socket) && !connected_) {
            connected_ = true;
            state_ = ConnectionState::Connected;
            attempt_ = 0;
            out.emplace_back(action::Report{report::Connected{i.socket}});
          }
        } else if constexpr (std::is_same_v<I, input::Terminal>) {
          // Reports `Terminal` and not `Closed`, though the state ends up the same.
          if (is_current(i.socket)) {
            state_ = ConnectionState::Closed;
            cancel_timer(out);
            tear_down(out);
            out.emplace_back(action::Report{report::Terminal{}});
          }
        } else if constexpr (std::is_same_v<I, input::SocketEnded>) {
          if (is_current(i.socket) &&
              (state_ == ConnectionState::Dialling || state_ == ConnectionState::Connected)) {
            tear_down(out);
            out.emplace_back(action::Report{report::Disconnected{i.socket, i.reason}});
            // With `max_attempts_` 3, three failures in a row schedule base delays of 0.5, 1 and 2
            // s and are reported as attempts 1, 2 and 3; the fourth goes `Offline`. With 0 the
            // first failure does.
            if (attempt_ < max_attempts_) {
              const double j = next_jitter(rng_state_);
              const Duration d = reconnect_delay(attempt_, j);
              attempt_ += 1;
              state_ = ConnectionState::ReconnectWaiting;
              // Each arming takes a new id, so a late `TimerFired` from an earlier timer does not
              // match and is ignored.
              timer_counter_ = saturating_inc(timer_counter_);
              armed_timer_ = timer_counter_;
              out.emplace_back(action::ArmTimer{timer_counter_, d});
              out.emplace_back(action::Report{report::ReconnectScheduled{attempt_, d}});
            } else {
              state_ = ConnectionState::Offline;
              out.emplace_back(action::Report{report::GaveUp{}});
            }
          }
        } else if constexpr (std::is_same_v<I, input::TimerFired>) {
          if (armed_timer_ && *armed_timer_ == i.timer && state_ == ConnectionState::ReconnectWaiting) {
            armed_timer_.reset();
            redial_now(out);
          }
        } else {
          static_assert(std::is_same_v<I, input::Close>);
          cancel_timer(out);
          tear_down(out);
          state_ = ConnectionState::Closed;
          out.emplace_back(action::Report{report::Closed{}});
        }
      },
      in);
  return out;
}

}  // namespace qev::signal::impl
