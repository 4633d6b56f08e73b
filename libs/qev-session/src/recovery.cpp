/*
 * Decides how to repair a peer link, climbing from ICE restarts through one rebuild to failure.
 * on_ice_state() arms or clears the deadline, next_deadline() tells the caller when to wake, and
 * on_deadline() takes the next rung. Steps are only returned, and the caller carries them out. A
 * connected link resets the ladder and arms a separate stability check.
 */
#include "qev/session/recovery.hpp"

#include <algorithm>

#include "qev/log/log.hpp"

namespace qev::session {
namespace {
constexpr std::string_view kRecoveryLog = "qev_session::recovery";
}

std::string_view text(IceState state) {
  switch (state) {
    case IceState::New: return "New";
    case IceState::Checking: return "Checking";
    case IceState::Connected: return "Connected";
    case IceState::Completed: return "Completed";
    case IceState::Disconnected: return "Disconnected";
    case IceState::Failed: return "Failed";
    case IceState::Closed: return "Closed";
  }
  return "Unknown";
}

std::string_view text(LinkHealth health) {
  switch (health) {
    case LinkHealth::Degraded: return "Degraded";
    case LinkHealth::Healthy: return "Healthy";
    case LinkHealth::Closed: return "Closed";
    case LinkHealth::Failed: return "Failed";
  }
  return "Unknown";
}

Recovery Recovery::create(SessionTime now, bool offerer) {
  Recovery r;
  r.offerer = offerer;
  r.deadline = after(now, kRecoveryGrace);
  return r;
}

void Recovery::arm_unless_armed(SessionTime now, Nanos duration) {
  // A deadline already running is kept, so a stream of bad state reports cannot keep postponing
  // recovery.
  if (!deadline) deadline = after(now, duration);
}

std::optional<SessionTime> Recovery::next_deadline() const {
  std::optional<SessionTime> next = deadline;
  if (stable_check.state == StableCheckState::Armed)
    next = next ? std::min(*next, stable_check.due) : stable_check.due;
  return next;
}

std::vector<RecoveryStep> Recovery::on_ice_state(SessionTime now, IceState state) {
  ice_state = state;
  switch (state) {
    case IceState::Connected:
    case IceState::Completed:
      deadline.reset();
      restarts = 0;
      rebuilds = 0;
      // Each connected report gets its own generation, so a late check result can be told from the
      // current one. Completed after Connected starts the delay over.
      stable_check = {StableCheckState::Armed, generation, after(now, kStableCheckDelay)};
      ++generation;
      return {{RecoveryStep::Health{LinkHealth::Healthy}}};
    case IceState::New:
    case IceState::Checking:
      stable_check = {};
      arm_unless_armed(now, kRecoveryGrace);
      return {{RecoveryStep::Health{LinkHealth::Degraded}}};
    case IceState::Disconnected:
      stable_check = {};
      arm_unless_armed(now, kDisconnectedGrace);
      return {{RecoveryStep::Health{LinkHealth::Degraded}}};
    case IceState::Failed:
      stable_check = {};
      // A zero wait puts the deadline at the current time, but one that is already armed keeps its
      // later time.
      arm_unless_armed(now, 0);
      return {{RecoveryStep::Health{LinkHealth::Degraded}}};
    case IceState::Closed:
      stable_check = {};
      return {{RecoveryStep::Health{LinkHealth::Closed}}};
  }
  return {};
}

std::vector<RecoveryStep> Recovery::on_deadline(SessionTime now) {
  std::vector<RecoveryStep> steps;
  if (deadline && is_due(*deadline, now)) {
    // Cleared before the branches, so the ladder goes on only where a branch sets a new deadline.
    // After final failure none is left.
    deadline.reset();
    if (ice_state == IceState::Connected || ice_state == IceState::Completed ||
        ice_state == IceState::Closed) {
      restarts = 0;
    } else if (restarts < kMaxRestarts) {
      // Both sides count the attempt, though only the offerer restarts. If kMaxRestarts were 2,
      // the first two deadlines would restart and the third rebuild; two more restarts would
      // follow, and the next deadline would report failure.
      ++restarts;
      if (offerer) steps.push_back({RecoveryStep::Restart{}});
      else steps.push_back({RecoveryStep::DeferRestart{}});
      deadline = after(now, kRestartSpacing);
    } else if (rebuilds != 0) {
      stable_check = {};
      QEV_WARN(kRecoveryLog)
          .u64("rebuilds", rebuilds)
          .msg("peer connection failed after the full ladder");
      steps.push_back({RecoveryStep::Health{LinkHealth::Failed}});
    } else {
      // Stays 1 until the link connects, which limits each outage to one rebuild, while the
      // restart count begins anew.
      rebuilds = 1;
      ice_state = IceState::New;
      restarts = 0;
      stable_check = {};
      deadline = after(now, kRecoveryGrace);
      QEV_INFO(kRecoveryLog).msg("rebuilding the peer connection");
      steps.push_back({RecoveryStep::Rebuild{}});
    }
  }
  if (stable_check.state == StableCheckState::Armed && is_due(stable_check.due, now)) {
    // Fired keeps next_deadline() from reporting this check again, and on_media_check() accepts a
    // result only in this state.
    stable_check.state = StableCheckState::Fired;
    steps.push_back({RecoveryStep::Stable{stable_check.generation}});
  }
  return steps;
}

}  // namespace qev::session
