// The own-window enforcer of a screen share and its use of the curtain gate.
#include "qev/engine/capture_enforcer.hpp"

#include <algorithm>

#include "qev/session/session_time.hpp"

namespace qev::engine {

using curtain::EnforcementState;
using tavro::support::err;
using K = EnforcementState::Kind;

std::string_view text(EnforcerError e) {
  return e == EnforcerError::GateUnavailable ? "screen-gate-unavailable"
                                             : "screen-exclusion-unavailable";
}

CaptureEnforcer::CaptureEnforcer(std::shared_ptr<curtain::ShareGateHandle> gate, NanoClock clock,
                                 ExclusionMode mode, std::shared_ptr<OwnWindowMarks> windows)
    : gate_(std::move(gate)), clock_(std::move(clock)), mode_(mode), windows_(std::move(windows)) {}

tavro::support::Result<std::shared_ptr<CaptureEnforcer>, EnforcerError> CaptureEnforcer::create(
    std::shared_ptr<curtain::ShareGateHandle> gate, NanoClock clock, ExclusionMode mode,
    std::shared_ptr<OwnWindowMarks> windows) {
  // The null checks come first because the gate is locked right after them. A gate that has left
  // the waiting state is refused too.
  if (!gate || !clock || !windows || gate->lock()->state().kind != K::Waiting)
    return err(EnforcerError::GateUnavailable);
  return std::make_shared<CaptureEnforcer>(std::move(gate), std::move(clock), mode,
                                           std::move(windows));
}

// Returns 0 when no visible window needed marking, 1 when a visible one was unmarked until now,
// and 2 when the list is unavailable or a visible window cannot be marked. Hidden windows are
// marked as well, but failing there does not raise the result. The caller holds mu_.
std::uint8_t CaptureEnforcer::apply() {
  auto own = windows_->list();
  if (!own) return 2;
  std::uint8_t result = 0;
  for (const auto& w : *own) {
    // An unknown state is not equal to true, so such a window is marked again rather than taken as
    // excluded.
    if (windows_->marked(w.handle) == true) continue;
    // A successful mark call is not enough: the mark must also read back. Just the windows marked
    // here are recorded, so release leaves marks that were already there alone.
    if (windows_->mark(w.handle) && windows_->marked(w.handle) == true) {
      marked_.insert(w.handle);
      if (w.visible) result = std::max<std::uint8_t>(result, 1);
    } else if (w.visible) {
      result = 2;  // a visible window would show in the share
    }
  }
  return result;
}

// Final: nothing resets released_, and later ticks return false. The caller holds mu_.
void CaptureEnforcer::release() {
  if (released_) return;
  released_ = true;
  // The gate fails before the marks come off; the other way round, a frame showing an unmarked
  // window could still pass.
  gate_->lock()->fail(curtain::FailReason::EnforcerStopped);
  for (auto w : marked_) windows_->unmark(w);
  marked_.clear();
}

tavro::support::Result<void, EnforcerError> CaptureEnforcer::verify() {
  if (mode_ == ExclusionMode::Plain) return tavro::support::Ok{};
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (released_) return err(EnforcerError::ExclusionUnavailable);
  const auto applied = apply();
  // apply also returns 0 for an empty list, so the windows are listed again and at least one must
  // carry the mark. Without such a window there is no proof, and verify fails and releases the
  // enforcer.
  const auto own = windows_->list();
  const bool any_marked = own && std::any_of(own->begin(), own->end(), [&](const auto& w) {
                            return windows_->marked(w.handle) == true;
                          });
  if (applied != 2 && any_marked) {
    next_check_ = session::after(now, kEnforcerCheckDelay);
    return tavro::support::Ok{};
  }
  release();
  return err(EnforcerError::ExclusionUnavailable);
}

// Returns true when the proof was given to the gate. Locks are taken in one order, mu_ and then
// the gate, here as in release and check_due; reversing it in one place could deadlock.
bool CaptureEnforcer::tick(std::uint64_t now) {
  std::lock_guard lock(mu_);
  if (released_) return false;
  if (mode_ == ExclusionMode::OwnWindows) {
    const auto applied = apply();
    if (applied == 2) {
      release();
      return false;
    }
    if (applied == 1) {
      // A window showed unmarked: frames captured meanwhile may hold it.
      next_check_ = session::after(now, kEnforcerCheckDelay);
      auto g = gate_->lock();
      // State and requirement are read before withdraw, so the decisions below rest on the gate as
      // it was when the window showed.
      const auto kind = g->state().kind;
      const bool required = (g->required() & proof()) != 0;
      g->withdraw(proof());
      if (kind == K::Enforcing && required) g->degrade(curtain::DegradeReason::DriverGone, now);
      if (required && (kind == K::Enforcing || kind == K::Degraded)) g->enforcer_mark() = true;
      return false;
    }
    // After a window showed unmarked, the proof is held back until kEnforcerCheckDelay has passed
    // without another such window.
    if (now < next_check_) return false;
  }
  auto g = gate_->lock();
  g->satisfy(proof(), now);  // adds the proof, enforces a waiting gate, arms it
  // A degraded gate recovers once no proof is pending. A mark left by an earlier lapse is cleared
  // before the last attempt.
  const auto recover = [&] {
    if (g->pending().empty() && g->state().kind == K::Degraded) g->recover(now);
  };
  if (!g->enforcer_mark()) recover();
  g->enforcer_mark() = false;
  recover();
  return true;
}

// Asks for a check while the gate is not enforcing, once the delay is over. Plain mode has no
// windows to watch, so it answers false.
bool CaptureEnforcer::check_due(std::uint64_t now) {
  std::lock_guard lock(mu_);
  if (mode_ != ExclusionMode::OwnWindows || released_ || now < next_check_) return false;
  return gate_->lock()->state().kind != K::Enforcing;
}

void CaptureEnforcer::stop() {
  std::lock_guard lock(mu_);
  release();
}

bool CaptureEnforcer::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::vector<std::uint64_t> CaptureEnforcer::marked_windows() const {
  std::lock_guard lock(mu_);
  return {marked_.begin(), marked_.end()};
}

namespace {

class X11Marks final : public OwnWindowMarks {
 public:
  std::optional<std::vector<capture::OwnWindow>> list() override {
    return capture::own_top_level_windows();
  }
  std::optional<bool> marked(std::uint64_t window) override {
    return capture::is_excluded_from_capture(window);
  }
  bool mark(std::uint64_t window) override { return capture::exclude_from_capture(window).ok(); }
  void unmark(std::uint64_t window) override { (void)capture::include_in_capture(window); }
};

}  // namespace

std::shared_ptr<OwnWindowMarks> x11_window_marks() {
  return std::make_shared<X11Marks>();
}

}  // namespace qev::engine
