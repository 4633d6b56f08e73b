/*
 * Turns input from a share's remote controller into injected mouse and key steps, as long as the
 * call, share, grant, token and region it was accepted under still hold. State changes go through
 * update(), which releases held input when something changed. Input goes through dispatch(), which
 * stamps the current revision, and then to the main thread, where apply_on_main() checks it again
 * and inject() plans and posts the steps. Locks are taken in the order input mutex, injector_mu_,
 * state_mu_. A release that fails three times sets a process-wide latch that stops further input.
 * A small queue carries jobs to the GLib main loop.
 */
#include "qev/app/sharing/remote_control.hpp"

#include <glib.h>

#include <cmath>

#include "qev/log/log.hpp"

namespace qev::app::sharing {

using capture::HeldInput;
using capture::InjectStep;
using capture::InputResult;
using capture::RemoteInputError;
using capture::StepKind;
using tavro::support::err;
using K = proto::ControlInputKind;

namespace {

constexpr std::string_view kLog = "qev_app::sharing::remote_control";

// Shared by the adapters of the process, so a state change with its release does not overlap an
// input being applied, even between two calls' adapters. It is not recursive: code that holds it
// must not call update() or prepare_grant().
std::mutex& input_mutex() {
  static std::mutex mu;
  return mu;
}

// Set when a release stayed unconfirmed after three attempts, and not cleared here. While it is
// set, dispatch() drops input and prepare_grant() fails, for adapters made later too.
std::atomic<bool>& latch() {
  static std::atomic<bool> set{false};
  return set;
}

// The far edges are checked as well as the parts: x = 999'999 with width = 2 passes singly, but
// the sum 1'000'001 is out of range. NaN and infinity fail isfinite.
bool region_valid(const ControlRegion& r) {
  const auto ok = [](double v) { return std::isfinite(v) && std::abs(v) <= 1'000'000; };
  return ok(r.x) && ok(r.y) && ok(r.width) && ok(r.height) && ok(r.x + r.width) &&
         ok(r.y + r.height) && r.width > 0 && r.height > 0 && r.pixel_width != 0 &&
         r.pixel_height != 0;
}

// Steps that can leave something held down. post_one() records these before posting them.
bool presses(const InjectStep& step) {
  return step.kind == StepKind::LeftDown || step.kind == StepKind::Drag ||
         step.kind == StepKind::RightDown || (step.kind == StepKind::Key && step.key_press());
}

}  // namespace

// ---- the hand-over to the main thread ----

MainThreadQueue& MainThreadQueue::instance() {
  static MainThreadQueue queue;
  return queue;
}

// Returns false once the queue is closed, and the job is then not kept. scheduled_ allows one idle
// source at a time: later posts only append, and the pending drain() picks them up.
bool MainThreadQueue::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (!alive_) return false;
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    // G_PRIORITY_DEFAULT puts the source ahead of ordinary idle work, which GLib runs at a lower
    // priority.
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainThreadQueue::drain),
                    this, nullptr);
  }
  return true;
}

// Waiting jobs are destroyed without running. An idle source that is still pending finds the list
// empty and removes itself.
void MainThreadQueue::close() {
  std::lock_guard lock(mu_);
  alive_ = false;
  jobs_.clear();
}

// Runs jobs in the order they were posted until none is left, including those that a job adds.
int MainThreadQueue::drain(void* self) {
  auto& q = *static_cast<MainThreadQueue*>(self);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mu_);
      if (q.jobs_.empty()) {
        // Cleared under the same lock as the empty check. A post that comes just after therefore
        // sees false and adds a new source, so its job is not stranded.
        q.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(q.jobs_.front());
      q.jobs_.erase(q.jobs_.begin());
    }
    // Run without the lock, so that a job may call post() itself.
    job();
  }
}

// Empties the queue on the calling thread. scheduled_ stays as it is, because an idle source may
// still be pending; that source resets it when it runs.
void MainThreadQueue::drain_now() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    job();
  }
}

bool release_latched() {
  return latch().load();
}

// ---- the adapter ----

RemoteInputAdapter::RemoteInputAdapter(std::uint64_t call_generation,
                                       std::shared_ptr<capture::InputInjector> injector,
                                       ToMain to_main, std::function<void()> on_release_unconfirmed)
    : owner_(call_generation),
      to_main_(std::move(to_main)),
      on_release_unconfirmed_(std::move(on_release_unconfirmed)),
      injector_(std::move(injector)) {
  state_.owner = call_generation;
}

RemoteInputAdapter::~RemoteInputAdapter() {
  std::lock_guard lock(injector_mu_);
  // One attempt to let go of what is still held. A destructor has no result to return, so a
  // failure goes to the log.
  if (auto r = release_held_locked(); !r) {
    QEV_WARN(kLog)
        .text("error", text(r.error()))
        .msg("held remote input remained after adapter drop");
  }
}

ControlState RemoteInputAdapter::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

HeldInput RemoteInputAdapter::held() const {
  std::lock_guard lock(injector_mu_);
  return held_;
}

// Path for state changes. A call other than the owner is ignored. The input mutex is held across
// both the change and the release, so no input can be applied between them.
void RemoteInputAdapter::update(std::uint64_t call,
                                const std::function<void(ControlState&)>& change,
                                bool release_always) {
  std::lock_guard input(input_mutex());
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    if (call != state_.owner) return;
    const ControlState before = state_;
    change(state_);
    changed = !(before == state_);
  }
  // state_mu_ is already dropped here: release_all() takes injector_mu_, and inject() takes
  // state_mu_ while holding that one, so nesting them the other way round could deadlock.
  if (changed || release_always) release_all();
}

// The revision step makes the state differ even for the same token, so arming again also releases
// held input and voids input already on its way to the main thread.
void RemoteInputAdapter::arm(std::uint64_t call, std::uint64_t share_token) {
  update(call, [&](ControlState& s) {
    s.share_token = share_token;
    s.pending_capture.reset();
    s.region.reset();
    s.engaged = false;
    ++s.revision;
  });
}

void RemoteInputAdapter::release_control(std::uint64_t call) {
  update(call, [](ControlState& s) {
    s.share_token.reset();
    s.pending_capture.reset();
    s.region.reset();
    s.engaged = false;
    ++s.revision;
  });
}

void RemoteInputAdapter::end_control_session(std::uint64_t call, const std::string& sharer,
                                             std::uint32_t share, std::uint64_t grant) {
  update(call, [&](ControlState& s) {
    // Both the share and the grant must match, so a late end for grant 4 leaves a running grant 5
    // alone.
    if (s.share != std::pair{sharer, share} || s.grant != grant) return;
    s.controller.reset();
    s.grant.reset();
  });
}

// Suspends control until the capture numbered counter reports its region. Held input is released
// even when the token does not match and the state stays as it was.
void RemoteInputAdapter::await_region(std::uint64_t call, std::uint64_t token,
                                      std::uint64_t counter) {
  update(
      call,
      [&](ControlState& s) {
        if (s.share_token != token) return;
        s.pending_capture = counter;
        s.region.reset();
        s.controller.reset();
        s.grant.reset();
        s.engaged = false;
        ++s.revision;
      },
      true);
}

void RemoteInputAdapter::set_region(std::uint64_t call, std::uint64_t token, std::uint64_t counter,
                                    ControlRegion region) {
  update(call, [&](ControlState& s) {
    // Accepts the region of the capture last announced only: after await_region() with 7 and then
    // 8, a region for 7 is ignored. Control has to be granted anew, since controller and grant are
    // cleared.
    if (s.share_token != token || s.pending_capture != counter) return;
    s.pending_capture.reset();
    s.controller.reset();
    s.grant.reset();
    s.region = region;
    s.engaged = false;
    ++s.revision;
  });
}

void RemoteInputAdapter::on_share_state(std::uint64_t call, const std::string& own_id,
                                        const session::ShareGlueEvent::ShareState& st,
                                        bool local_share_runs) {
  const bool live = st.local_state == session::LocalShareState::Sharing;
  update(call, [&](ControlState& s) {
    std::optional<std::pair<std::string, std::uint32_t>> candidate;
    // Only this side's own share counts, and only while it is live, not paused and the current
    // one. A pause therefore empties s.share and drops the grant, and control returns with a later
    // control state.
    if (live && !st.paused && st.current && st.current->sharer == own_id &&
        st.current->id == st.local_share_id)
      candidate = std::pair{st.current->sharer, st.current->id};
    if (candidate != s.share) {
      s.share = candidate;
      s.controller.reset();
      s.grant.reset();
    }
    // The token and region survive while a local share still runs but is not yet reported as
    // Sharing; they go once neither holds.
    if (!live && !local_share_runs) {
      s.share_token.reset();
      s.pending_capture.reset();
      s.region.reset();
      s.controller.reset();
      s.grant.reset();
      s.engaged = false;
      ++s.revision;
    } else if (!live || st.paused || !s.share) {
      s.controller.reset();
      s.grant.reset();
    }
  });
}

void RemoteInputAdapter::on_control_state(std::uint64_t call, const session::ControlSnapshot& c) {
  update(call, [&](ControlState& s) {
    // await_region() has already cleared controller and grant. Ignoring snapshots until the region
    // arrives keeps control from resuming on the old region.
    if (s.pending_capture) return;
    const bool in_force = c.engaged && c.controller && c.generation != 0 && !latch().load();
    // A session refused here must not come back through a repeated snapshot. After a refusal of
    // generation 9 on a share, 9 keeps being turned down for that share and 10 is accepted.
    const bool refused =
        s.share && s.refused_session == std::tuple{s.share->first, s.share->second, c.generation};
    if (!s.share || !in_force || refused) {
      s.controller.reset();
      s.grant.reset();
      return;
    }
    s.controller = c.controller;
    s.grant = c.generation;
  });
}

// Names the session to revoke when control is reported as engaged although the latch is set;
// otherwise empty. The caller sends the revoke.
std::optional<std::tuple<std::string, std::uint32_t, std::uint64_t>>
RemoteInputAdapter::latched_revoke(const session::ControlSnapshot& c) const {
  std::lock_guard lock(state_mu_);
  if (!latch().load() || !c.engaged || !c.controller || !state_.share) return std::nullopt;
  return std::tuple{state_.share->first, state_.share->second, c.generation};
}

void RemoteInputAdapter::close() {
  // Passing owner_ makes update() accept the change, and the new revision makes it release. Jobs
  // still queued then fail matches().
  update(owner_, [](ControlState& s) {
    s.share.reset();
    s.controller.reset();
    s.grant.reset();
    s.share_token.reset();
    s.pending_capture.reset();
    s.region.reset();
    s.engaged = false;
    ++s.revision;
  });
}

// ---- input ----

bool RemoteInputAdapter::matches(const ControlState& s, const Authorization& a) const {
  // The revision catches changes the other fields may not show, such as a new region under the
  // same token and grant.
  return s.owner == a.call && s.share == std::pair{a.sharer, a.share} &&
         s.controller == a.controller && s.grant == a.grant && s.share_token && s.region &&
         s.revision == a.revision;
}

void RemoteInputAdapter::dispatch(std::uint64_t call, const std::string& controller,
                                  const std::string& sharer, std::uint32_t share,
                                  std::uint64_t grant, proto::ControlInput input,
                                  Refused on_refused) {
  Authorization a{controller, sharer, share, call, grant, 0};
  {
    std::lock_guard lock(state_mu_);
    const auto& s = state_;
    // Input that does not fit the current state is dropped silently, without on_refused: it may
    // just be late.
    if (latch().load() || call != s.owner || s.share != std::pair{sharer, share} ||
        s.controller != controller || s.grant != grant || !s.share_token || !s.region)
      return;
    a.revision = s.revision;
  }
  // The session reconciles held keys itself.
  if (input.kind == K::HeldSync) return;
  // The job owns a reference, so the adapter outlives the wait for the main thread. This needs the
  // adapter to be held by a shared_ptr.
  auto self = shared_from_this();
  const bool handed = to_main_([self, a, input = std::move(input), on_refused] {
    self->apply_on_main(a, input, on_refused);
  });
  if (!handed) {
    QEV_DEBUG(kLog).msg("remote input dispatch could not reach the main thread");
    // refuse() expects the input mutex to be held, as it is in apply_on_main().
    std::lock_guard input_lock(input_mutex());
    refuse(a, on_refused);
  }
}

void RemoteInputAdapter::apply_on_main(const Authorization& a, const proto::ControlInput& input,
                                       const Refused& on_refused) {
  {
    std::lock_guard lock(state_mu_);
    if (latch().load() || !matches(state_, a)) return;
  }
  std::lock_guard input_lock(input_mutex());
  bool first = false;
  {
    std::lock_guard lock(state_mu_);
    // Checked again because an update may have run while this thread waited for the input mutex.
    if (latch().load() || !matches(state_, a)) return;
    first = !state_.engaged;
    state_.engaged = true;
  }
  // The first input after a change starts with nothing held.
  if (first) release_all();
  InputResult result;
  {
    // Scoped so that injector_mu_ is free again before refuse(), whose release_all() locks it.
    std::lock_guard lock(injector_mu_);
    result = inject(Scope{a.call, a.grant, a.share}, input);
  }
  if (!result) {
    QEV_DEBUG(kLog).text("error", text(result.error())).msg("remote input rejected");
    refuse(a, on_refused);
  }
}

// Ends the session locally and reports it once: the first refusal clears the grant and steps the
// revision, so later inputs with the same authorization stop at matches(). on_refused runs under
// the input mutex and must not call back into update().
void RemoteInputAdapter::refuse(const Authorization& a, const Refused& on_refused) {
  {
    std::lock_guard lock(state_mu_);
    if (!matches(state_, a)) return;
    state_.refused_session = std::tuple{a.sharer, a.share, a.grant};
    state_.controller.reset();
    state_.grant.reset();
    ++state_.revision;
  }
  release_all();
  if (on_refused) on_refused();
}

std::optional<std::pair<RemoteInputAdapter::Scope, ControlRegion>> RemoteInputAdapter::target()
    const {
  std::lock_guard lock(state_mu_);
  const auto& s = state_;
  // engaged is required too, so there is no target until apply_on_main() has accepted a first
  // input since the last change.
  if (latch().load() || !s.share_token || !s.share || !s.controller || !s.grant || *s.grant == 0 ||
      s.share->second == 0 || !s.region || !s.engaged)
    return std::nullopt;
  return std::pair{Scope{s.owner, *s.grant, s.share->second}, *s.region};
}

InputResult RemoteInputAdapter::release_held_locked() {
  // The binding goes even if the release below fails; held_ then still tells a later attempt what
  // to let go.
  bound_.reset();
  // Nothing held: nothing to post (and no display needed).
  if (!injector_ || (held_.keys.empty() && held_.button == HeldInput::Button::NoButton)) return {};
  return capture::RemoteInput::release_held(*injector_, held_);
}

InputResult RemoteInputAdapter::inject(const Scope& scope, const proto::ControlInput& input) {
  const auto fail = [&](RemoteInputError e) -> InputResult {
    // Whatever the cause, a rejected input first lets go of everything held. A failed release
    // outranks the original error.
    if (!release_held_locked()) return err(RemoteInputError::ReleaseFailed);
    return err(e);
  };
  if (scope.call == 0 || scope.grant == 0) return fail(RemoteInputError::InvalidScope);
  if (!injector_ || !capture::validate_control_input(input))
    return fail(RemoteInputError::InvalidInput);
  if (input.keyCode && !injector_->supports_key(*input.keyCode))
    return fail(RemoteInputError::InvalidInput);
  // With no bound scope, anything still held belongs to an earlier session and is released before
  // new input counts.
  if (!bound_)
    if (auto r = release_held_locked(); !r) return r;
  const auto t = target();
  if (!t || !(t->first == scope)) return fail(RemoteInputError::NotAuthorized);
  const ControlRegion region = t->second;
  if (!region_valid(region)) return fail(RemoteInputError::InvalidRegion);
  if (bound_ && !(*bound_ == scope))
    if (auto r = release_held_locked(); !r) return r;

  const bool left = held_.button == HeldInput::Button::Left;
  bool fits = true;
  // Checks the input against what is held. Drag and up need the left button down, a key may go
  // down only once and up only after that, scroll fits at any time, and the rest need no button
  // held. A misfit is not skipped: it ends in a refusal.
  switch (input.kind) {
    case K::MouseUp:
    case K::MouseDrag:
      fits = left;
      break;
    case K::KeyDown:
      fits = held_.keys.size() < proto::MAX_HELD_KEYS && input.keyCode &&
             !held_.keys.contains(*input.keyCode);
      break;
    case K::KeyUp:
      fits = input.keyCode && held_.keys.contains(*input.keyCode);
      break;
    case K::Scroll:
      break;
    default:
      fits = held_.button == HeldInput::Button::NoButton;
  }
  if (!fits) return fail(RemoteInputError::InvalidInput);
  std::uint32_t clicks = 1;
  if (input.kind == K::MouseDown) clicks = input.clickCount.value_or(1);
  // Taken from the held button, not from the input's own clickCount.
  if (input.kind == K::MouseUp || input.kind == K::MouseDrag) clicks = held_.button_value;

  const capture::InputTarget where{true, 0, region.x, region.y, region.width, region.height};
  auto plan = capture::plan_remote_input(input, where, clicks);
  if (!plan) return fail(plan.error());
  bound_ = scope;
  if (auto r = post_one(scope, region, plan->main); !r) return r;
  if (plan->follow_up) return post_one(scope, region, *plan->follow_up);
  return {};
}

InputResult RemoteInputAdapter::post_one(const Scope& scope, const ControlRegion& region,
                                         const InjectStep& step) {
  // Checked for each step, so a follow-up is posted only while the scope and region are still
  // those of the main step.
  const auto t = target();
  if (!t || !(t->first == scope) || !(t->second == region)) {
    if (!release_held_locked()) return err(RemoteInputError::ReleaseFailed);
    return err(RemoteInputError::NotAuthorized);
  }
  // A press is recorded first, so a release covers it when the post fails half-way.
  if (presses(step)) capture::RemoteInput::track_held(held_, step);
  if (auto r = injector_->post(step); !r) {
    if (!release_held_locked()) return err(RemoteInputError::ReleaseFailed);
    return r;
  }
  // Steps that are not presses reach held_ only after a successful post. If posting a key-up
  // fails, the key still counts as held and the release above covers it.
  capture::RemoteInput::track_held(held_, step);
  return {};
}

// Gives up after three attempts and sets the latch. The callback runs with injector_mu_ held, so
// it must not call into code that takes that lock.
void RemoteInputAdapter::release_all() {
  std::lock_guard lock(injector_mu_);
  for (int attempt = 0; attempt < 3; ++attempt)
    if (release_held_locked()) return;
  latch().store(true);
  QEV_WARN(kLog).msg("remote input release remained unconfirmed");
  if (on_release_unconfirmed_) on_release_unconfirmed_();
}

// An error means that held input could not be released. A value of false means there is no
// injector or its access check failed.
tavro::support::Result<bool, RemoteInputError> RemoteInputAdapter::prepare_grant() {
  std::lock_guard input_lock(input_mutex());
  if (latch().load()) return err(RemoteInputError::ReleaseFailed);
  std::lock_guard lock(injector_mu_);
  for (int attempt = 0; attempt < 3; ++attempt)
    if (release_held_locked()) return injector_ && bool(injector_->check_access());
  latch().store(true);
  QEV_WARN(kLog).msg("remote input release remained unconfirmed");
  if (on_release_unconfirmed_) on_release_unconfirmed_();
  return err(RemoteInputError::ReleaseFailed);
}

}  // namespace qev::app::sharing
