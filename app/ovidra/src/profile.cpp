/*
 * Writes the user's Ovidra identity, or the note that onboarding was put off, into the settings
 * and the visible snapshot. A save is checked against the join state and the expected call, first
 * in the coroutine and again on the blocking pool. There it also loads the contact key, locks the
 * secrets against an identity change and writes the profile. When a call is running, that call is
 * given the new identity last.
 */
#include "qev/app/ovidra/profile.hpp"

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/contacts/identity.hpp"
#include "qev/app/contacts/service.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/ids.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;

// The id of the call the call service runs; none without one.
std::optional<std::string> running_call(calls::Calls& calls) {
  // Takes the Calls lock by blocking the thread; its callers hold no Calls guard at that point.
  auto guard = calls.lock_blocking();
  const calls::CallState& state = calls.state();
  return state.engine ? state.call_identity : std::nullopt;
}

// Writes the profile through the settings store and shows the new settings.
Result<void> write_profile(surface::App& app, const core::OvidraProfile& profile) {
  auto slot = app.managed().get<engine_bridge::SettingsStoreSlot>();
  if (!slot) return err(std::string(kSettingsLocked));
  core::Settings written;
  {
    std::lock_guard lock(slot->mutex);
    auto saved = settings_store::check_identity_patch(slot->store, profile);
    if (!saved) return err(saved.error().text());
    written = std::move(saved).value();
  }
  // Runs after the store's mutex is released. Without an AppState the write still counts as a
  // success, and just the snapshot update is left out.
  if (auto st = app.managed().get<state::AppState>())
    app.events().emit_snapshot(engine_bridge::update_settings_snapshot(*st, written));
  return {};
}

// Empty both without an AppState and without a saved profile; callers then start from a default
// profile.
std::optional<core::OvidraProfile> current_profile(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return std::nullopt;
  return st->snapshot().settings.profile.ovidra;
}

}  // namespace

// When idle, no call may be expected, and the result is an empty optional. While joining, saving
// is refused. In the other states the expected id must be the running one: expecting "a" while "b"
// runs gives kOtherCall, and expecting "a" when idle gives kCallGoneMeanwhile.
Result<std::optional<std::string>> ovidra_profile_check(
    surface::App& app, const std::optional<std::string>& expected) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return err(std::string(kNotInThisView));
  // A copy, so the popover policy and the join state are judged from the same moment.
  const state::AppSnapshot s = st->snapshot();
  if (s.share.surface_policy.popover == forms::PopoverPolicy::AfterPause)
    return err(std::string(kNotInThisView));
  if (s.join.state == forms::JoinState::Idle) {
    if (expected) return err(std::string(kCallGoneMeanwhile));
    return std::optional<std::string>{};
  }
  if (s.join.state == forms::JoinState::Joining) return err(std::string(kOnlyBeforeOrDuring));
  std::optional<std::string> running;
  if (auto calls = calls::Calls::get(app)) running = running_call(*calls.value());
  if (!expected || !running || *running != *expected) return err(std::string(kOtherCall));
  return running;
}

boost::asio::awaitable<Result<void>> save_ovidra_profile(surface::App& app, std::string identity,
                                                         std::optional<std::string> expected) {
  auto parsed = core::OvidraIdentity::parse(identity);
  if (!parsed) co_return err(std::string(kBadIdentity));
  const auto started = app.managed().get<secret_store::Secrets>();
  // Read before waiting for the command lock, so that an identity change begun during the wait is
  // noticed when lock_for_update compares generations.
  const std::uint64_t generation = started ? started->generation() : 0;
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  // Two saves never interleave.
  auto held = co_await calls->command_lock().lock();
  auto call = ovidra_profile_check(app, expected);
  if (!call) co_return err(call.error());
  if (call.value()) {
    // Asks the call service itself, because the check above takes the join state from the
    // snapshot.
    auto guard = co_await calls->lock();
    const calls::CallState& state = calls->state();
    if (!state.engine || state.call_identity != call.value())
      co_return err(std::string(kCallGoneMeanwhile));
  }
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets) co_return err(std::string(contacts::kSecretsNotReady));
  auto saved = co_await calls::run_blocking(
      [&app, calls, secrets, parsed = parsed.value(), expected, generation]() -> Result<void> {
        // Repeated because time may have passed before the pool ran this work.
        auto call = ovidra_profile_check(app, expected);
        if (!call) return err(call.error());
        auto key = secret_store::ContactIdentityRecord(*secrets).load();
        if (!key) return err(std::string(secret_store::text(key.error())));
        // The key stays the one saved with the profile: no identity change
        // may have begun since the command started, and none begins until
        // the profile is written.
        auto store = secrets->lock_for_update(generation);
        if (!store) return err(std::string(secret_store::text(store.error())));
        // Has to precede the use of the key below, which dereferences it.
        if (!key.value()) return err(std::string(kIdentityOff));
        // Both sides are empty when no call was running, so a call that has begun since is caught
        // as well as one that ended or changed.
        if (running_call(*calls) != call.value())
          return err(std::string("Das Gespräch hat sich inzwischen geändert."));
        // Starts from the saved profile so that its other fields, such as onboarding_deferred,
        // survive.
        core::OvidraProfile profile = current_profile(app).value_or(core::OvidraProfile{});
        profile.identity = parsed;
        profile.contact_identity_handle = (*key.value())->public_key();
        if (auto written = write_profile(app, profile); !written) return written;
        // Comes after the write, and its result does not change the answer: the profile is saved
        // by then.
        if (call.value())
          (void)calls->set_identity_for_call(*call.value(),
                                             engine::cmd::SetOvidraIdentity{parsed.str()});
        return {};
      });
  if (!saved) co_return err(std::string(kNotSaved));
  co_return std::move(*saved);
}

boost::asio::awaitable<Result<void>> defer_ovidra_onboarding(surface::App& app) {
  if (auto allowed = contacts::identity_change_allowed(app); !allowed)
    co_return err(allowed.error());
  auto done = co_await calls::run_blocking([&app]() -> Result<void> {
    // Asked again on the pool, since the first answer may be out of date when this runs.
    if (auto allowed = contacts::identity_change_allowed(app); !allowed)
      return err(allowed.error());
    core::OvidraProfile profile = current_profile(app).value_or(core::OvidraProfile{});
    profile.onboarding_deferred = true;
    return write_profile(app, profile);
  });
  if (!done) co_return err(std::string(kDeferNotSaved));
  co_return std::move(*done);
}

}  // namespace qev::app::ovidra
