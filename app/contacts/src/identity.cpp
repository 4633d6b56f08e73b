// The contact identity's lifecycle in the application.
#include "qev/app/contacts/identity.hpp"

#include "qev/app/calls/blocking.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/log/log.hpp"

namespace qev::app::contacts {

using secret_store::ContactIdentityRecord;
using tavro::support::Err;

namespace {

constexpr std::string_view kIdentityTarget = "qev::identity";

std::string store_text(SecretStoreError e) {
  return std::string(secret_store::text(e));
}

}  // namespace

// Refuses when there is no managed state as well as when the snapshot shows the start view in use;
// both give the same text, so a caller can't tell them apart.
Outcome identity_change_allowed(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st || !start_view_free(st->snapshot())) return Err(std::string(kIdentityOnlyBeforeCall));
  return {};
}

// Changes the three identity fields in one state update and hands back the resulting snapshot;
// sending it to the pages is left to the caller. An empty key still sets loaded to true, with
// enabled false and no handle, so "read, but none there" differs from "not read yet".
state::AppSnapshot snapshot_set_identity(state::AppState& st,
                                         const std::optional<secret_store::SharedIdentity>& key) {
  return st.update([&](state::AppSnapshot& s) {
    s.identity.loaded = true;
    s.identity.enabled = key.has_value();
    s.identity.handle = key ? std::optional<std::string>((*key)->public_key().str()) : std::nullopt;
  });
}

Outcome load_identity_at_start(surface::App& app) {
  // Wrapped in a lambda so that each early return passes the single log statement below before the
  // outcome goes back to the caller.
  auto run = [&]() -> Outcome {
    auto secrets = app.managed().get<secret_store::Secrets>();
    if (!secrets) return Err(std::string(kSecretsNotReady));
    std::optional<secret_store::SharedIdentity> loaded;
    {
      auto claim = secrets->begin_exclusive();
      if (!claim) return Err(store_text(claim.error()));
      ContactIdentityRecord record(*secrets);
      auto key = record.load();
      if (!key) return Err(store_text(key.error()));
      // An empty key is not an error here: the record is switched on and then read a second time,
      // since set_enabled reports only success or failure and not the key.
      if (!key.value()) {
        // Always on: a missing record gets a new seed, a switched-off one keeps its seed.
        if (auto on = record.set_enabled(true); !on) return Err(store_text(on.error()));
        key = record.load();
        if (!key) return Err(store_text(key.error()));
      }
      // Moved out of the inner block because the key is still needed after the claim has ended
      // with that block.
      loaded = std::move(key.value());
    }
    // Shown once the claim is let go: a page that sees the identity loaded
    // may start a call at once.
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(snapshot_set_identity(*st, loaded));
    return {};
  };
  auto out = run();
  if (!out) {
    QEV_WARN(kIdentityTarget)
        .text("error", out.error())
        .msg("the contact identity is not available");
  }
  return out;
}

// Only switching on can succeed; a request to switch off is answered before the store is touched.
// The claim is taken first, and the start view is checked both here and again in the blocking
// step, because a call may begin while that step waits for a thread.
boost::asio::awaitable<Outcome> set_identity_enabled(surface::App& app, bool enabled) {
  if (!enabled) co_return Err(std::string(kIdentityAlwaysOn));
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets) co_return Err(std::string(kSecretsNotReady));
  auto claim = secrets->begin_exclusive();
  if (!claim) co_return Err(store_text(claim.error()));
  if (auto allowed = identity_change_allowed(app); !allowed) co_return allowed;
  // The guard moves into a shared_ptr, which keeps the lambda copyable whether or not the guard
  // itself is, and carries the claim over to the worker thread.
  auto done = co_await calls::run_blocking([&app, secrets,
                                            claim = std::make_shared<secret_store::ExclusiveGuard>(
                                                std::move(claim).value())]() -> Outcome {
    auto held = claim;  // released when this step ends
    if (auto allowed = identity_change_allowed(app); !allowed) return allowed;
    ContactIdentityRecord record(*secrets);
    if (auto on = record.set_enabled(true); !on) return Err(store_text(on.error()));
    auto key = record.load();
    if (!key) return Err(store_text(key.error()));
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(snapshot_set_identity(*st, key.value()));
    surface::set_error_entry(app, engine_bridge::kIdentityLoadEntry, std::nullopt);
    return {};
  });
  // An empty result means the blocking step delivered no outcome of its own; errors it did return
  // pass through the next line unchanged.
  if (!done) co_return Err(std::string(kIdentityNotSaved));
  co_return std::move(*done);
}

// Reads the key without an exclusive claim and without creating a missing one, so an absent
// identity is published as not enabled. Instead of a claim it relies on the generation number to
// notice a change made during the read.
boost::asio::awaitable<Outcome> load_identity(surface::App& app) {
  if (auto allowed = identity_change_allowed(app); !allowed) co_return allowed;
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets) co_return Err(std::string(kSecretsNotReady));
  auto done = co_await calls::run_blocking([&app, secrets]() -> Outcome {
    // A change that began meanwhile gets one more read; a second one is
    // reported, never answered as a load that did not happen.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Must be taken before the load: taken afterwards, a change that landed during the read
      // would carry the new number and the stale key would be published.
      const auto generation = secrets->generation();
      auto key = ContactIdentityRecord(*secrets).load();
      if (!key) return Err(store_text(key.error()));
      std::optional<state::AppSnapshot> out;
      {
        // No lock means the key just read may be out of date, so nothing is published and the loop
        // reads again. Two misses in a row end in ContactsBusy.
        auto lock = secrets->lock_for_update(generation);
        if (!lock) continue;
        if (auto st = app.managed().get<state::AppState>())
          out = snapshot_set_identity(*st, key.value());
      }
      // Sent after the update lock is released. Without managed state there is no snapshot to
      // send, yet the load still counts as done.
      if (out) app.events().emit_snapshot(*out);
      // A failed load at start no longer stands.
      surface::set_error_entry(app, engine_bridge::kIdentityLoadEntry, std::nullopt);
      return {};
    }
    return Err(store_text(SecretStoreError::ContactsBusy));
  });
  if (!done) co_return Err(std::string(kIdentityNotRead));
  co_return std::move(*done);
}

}  // namespace qev::app::contacts
