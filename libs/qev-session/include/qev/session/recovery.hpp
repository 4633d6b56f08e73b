#pragma once
// The recovery ladder of one peer connection: watches the ICE connection state
// and decides when to restart ICE, when to rebuild the connection once and when
// to give up; three seconds after the connection came up it asks for a media
// check. Pure: every operation takes the session time and returns steps.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/session/session_time.hpp"

namespace qev::session {

// ICE connection states in the session's numbering (WebRTC swaps 4 and 5).
enum class IceState : std::uint8_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
std::string_view text(IceState state);

enum class LinkHealth : std::uint8_t { Degraded = 0, Healthy = 1, Closed = 2, Failed = 3 };
std::string_view text(LinkHealth health);

struct RecoveryStep {
  struct Health {
    LinkHealth health;
    bool operator==(const Health&) const = default;
  };
  // Restart ICE with a new offer.
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  // A restart is due but this side does not offer.
  struct DeferRestart {
    bool operator==(const DeferRestart&) const = default;
  };
  // Replace the peer connection.
  struct Rebuild {
    bool operator==(const Rebuild&) const = default;
  };
  struct Stable {
    std::uint64_t generation;
    bool operator==(const Stable&) const = default;
  };
  // The alternative's index is the step kind.
  std::variant<Health, Restart, DeferRestart, Rebuild, Stable> value;

  bool operator==(const RecoveryStep&) const = default;
};

enum class StableCheckState : std::uint8_t { None = 0, Armed = 1, Fired = 2 };

struct StableCheck {
  StableCheckState state = StableCheckState::None;
  std::uint64_t generation = 0;
  SessionTime due = 0;
};

inline constexpr Nanos kRecoveryGrace = 12 * kSecond;
inline constexpr Nanos kRestartSpacing = 8 * kSecond;
inline constexpr Nanos kDisconnectedGrace = 3 * kSecond;
inline constexpr Nanos kStableCheckDelay = 3 * kSecond;
inline constexpr std::uint8_t kMaxRestarts = 3;

struct Recovery {
  std::optional<SessionTime> deadline;
  StableCheck stable_check;
  // Counts the times the connection came up.
  std::uint64_t generation = 0;
  // This side is the impolite offerer.
  bool offerer = false;
  IceState ice_state = IceState::New;
  std::uint8_t restarts = 0;
  std::uint8_t rebuilds = 0;

  // A fresh ladder with its deadline armed at now + 12 s.
  static Recovery create(SessionTime now, bool offerer);

  // Records a new ICE connection state; returns exactly one Health step.
  std::vector<RecoveryStep> on_ice_state(SessionTime now, IceState state);
  // Climbs the ladder when the deadline is due and reports a due stable check.
  std::vector<RecoveryStep> on_deadline(SessionTime now);

  // Arms the deadline at now + duration unless it is armed.
  void arm_unless_armed(SessionTime now, Nanos duration);
  // The earliest of the ladder deadline and an armed stable check.
  std::optional<SessionTime> next_deadline() const;
};

}  // namespace qev::session
