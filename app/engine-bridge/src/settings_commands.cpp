/*
 * Saves changes to the settings, the local state and the TURN credential and binds the commands
 * that ask for them. A settings patch goes through apply_settings_patch to the SettingsApplier if
 * one is registered, else to persist_settings, which saves it, updates and emits the snapshot and
 * returns what a running call has to follow. The pill and door saves rewrite the local state
 * instead. Bodies that use the settings store hold its slot's mutex from reading to the end, so
 * two saves cannot mix; curtain_update takes the Calls lock before that mutex.
 */
#include "qev/app/engine_bridge/settings_commands.hpp"

#include <strings.h>

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/chat_commands.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/settings_store/store.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::engine_bridge {

using tavro::support::err;
using tavro::support::Result;

namespace {

// A body that throws is a failed save, never a lost reply.
template <class T, class Body>
Result<T, std::string> guarded(Body&& body) {
  // Exceptions of every type end in the fixed text, which defer_ovidra_onboarding later tells
  // apart from the store's own errors.
  try {
    return body();
  } catch (...) {
    return err(std::string(kSaveFailed));
  }
}

}  // namespace

// A missing name and an empty one count as equal, so going from none to "" is no change, while
// removing the name Ada yields "".
SettingsChange settings_change(const core::Settings& before, const core::Settings& after) {
  SettingsChange change;
  const std::string old_name = before.profile.display_name.value_or("");
  const std::string new_name = after.profile.display_name.value_or("");
  if (old_name != new_name) change.display_name = new_name;
  const auto& a = before.devices;
  const auto& b = after.devices;
  // One changed device is enough to hand over all three: a new camera alone also carries both
  // audio devices at their current values.
  if (a.audio_in != b.audio_in || a.audio_out != b.audio_out || a.camera != b.camera)
    change.devices = DeviceChange{b.audio_in, b.audio_out, b.camera};
  return change;
}

bool calendar_settings_changed(const core::Settings& before, const core::Settings& after) {
  return before.calendar.excluded_calendar_ids != after.calendar.excluded_calendar_ids ||
         before.calendar.onboarding_deferred != after.calendar.onboarding_deferred;
}

state::AppSnapshot update_settings_snapshot(state::AppState& state,
                                            const core::Settings& settings) {
  return state.update([&](state::AppSnapshot& s) { state::apply_settings(s, settings); });
}

state::AppSnapshot init_settings_snapshot(state::AppState& state, const core::Settings& settings,
                                          const core::LocalState& local) {
  return state.update([&](state::AppSnapshot& s) {
    state::apply_settings(s, settings);
    s.door.enabled = local.door_enabled;
    s.door.do_not_disturb = local.do_not_disturb;
  });
}

// Checks, saves and publishes under one hold of the slot's mutex, so snapshots leave in the order
// of the saves. A refused patch returns the store's text and leaves the snapshot alone.
Result<SettingsChange, std::string> persist_settings(surface::App& app,
                                                     const nlohmann::json& patch) {
  return guarded<SettingsChange>([&]() -> Result<SettingsChange, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    auto next = settings_store::check_settings_patch(slot->store, patch);
    if (!next) return err(next.error().text());
    auto state = app.managed().get<state::AppState>();
    if (!state) return SettingsChange{};  // nothing shows settings before the state exists
    // Read before the update below replaces it; read later, both sides would be equal and no
    // change would be found.
    const core::Settings before = state->snapshot().settings;
    const SettingsChange change = settings_change(before, next.value());
    app.events().emit_snapshot(update_settings_snapshot(*state, next.value()));
    if (calendar_settings_changed(before, next.value()))
      if (auto calendar = app.managed().get<CalendarRefresh>()) calendar->request_refresh();
    return change;
  });
}

boost::asio::awaitable<Result<void, std::string>> apply_settings_patch(surface::App& app,
                                                                       nlohmann::json patch) {
  // The applier takes the Calls lock itself, so a caller that holds the lock must use
  // apply_in_call instead.
  if (auto applier = app.managed().get<SettingsApplier>())
    co_return co_await applier->apply(std::move(patch));
  auto saved = persist_settings(app, patch);
  if (!saved) co_return err(saved.error());
  co_return Result<void, std::string>{};
}

// Answers early without the lock when a call is under way, then decides again under it. A missing
// application state counts as no call.
Result<void, std::string> defer_ovidra_onboarding(surface::App& app) {
  auto state = app.managed().get<state::AppState>();
  if (state && state->snapshot().join.state != forms::JoinState::Idle)
    return err(std::string(kIdentityOnlyBeforeACall));
  auto saved = guarded<std::monostate>([&]() -> Result<std::monostate, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    // Checked again under the store's lock: a call may have started meanwhile.
    if (state && state->snapshot().join.state != forms::JoinState::Idle)
      return err(std::string(kIdentityOnlyBeforeACall));
    // The profile is copied whole and one member changed, so identity and handle go back
    // unchanged.
    core::OvidraProfile profile = slot->store.settings().profile.ovidra;
    profile.onboarding_deferred = true;
    auto next = settings_store::check_identity_patch(slot->store, profile);
    if (!next) return err(next.error().text());
    if (state) app.events().emit_snapshot(update_settings_snapshot(*state, next.value()));
    return std::monostate{};
  });
  if (!saved) {
    // A body that ended abnormally has its own text here.
    if (saved.error() == kSaveFailed) return err(std::string(kOvidraNotSaved));
    return err(std::move(saved).error());
  }
  return {};
}

Result<void, std::string> save_pill_position(surface::App& app, const PillPlacement& placement) {
  auto saved = guarded<std::monostate>([&]() -> Result<std::monostate, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    if (!slot) return err(std::string(kSettingsNotLoaded));
    std::lock_guard lock(slot->mutex);
    // Starts from the stored state, so that the door switches survive a move of the pill.
    core::LocalState next = slot->store.local_state();
    next.corner = placement.corner;
    next.dx = placement.dx;
    next.dy = placement.dy;
    next.monitor = placement.monitor;
    if (auto written = slot->store.write_state(next); !written) return err(written.error().text());
    return std::monostate{};
  });
  if (!saved) return err(std::move(saved).error());
  return {};
}

// An absent value keeps its switch: (true, nullopt) turns the door on and leaves do-not-disturb
// alone. Emitting the returned snapshot is left to the caller.
Result<state::AppSnapshot, std::string> save_door_switches(surface::App& app,
                                                           std::optional<bool> enabled,
                                                           std::optional<bool> do_not_disturb) {
  return guarded<state::AppSnapshot>([&]() -> Result<state::AppSnapshot, std::string> {
    auto slot = app.managed().get<SettingsStoreSlot>();
    auto state = app.managed().get<state::AppState>();
    // Both are needed before the write; otherwise the file could change while the snapshot cannot
    // follow.
    if (!slot || !state) return err(std::string(kSettingsServiceNotReady));
    std::lock_guard lock(slot->mutex);
    core::LocalState next = slot->store.local_state();
    if (enabled) next.door_enabled = *enabled;
    if (do_not_disturb) next.do_not_disturb = *do_not_disturb;
    if (!slot->store.write_state(next)) return err(std::string(kDoorSaveFailed));
    // Comes after the write, so a failed write leaves the snapshot at its old values.
    return state->update([&](state::AppSnapshot& s) {
      if (enabled) s.door.enabled = *enabled;
      if (do_not_disturb) s.door.do_not_disturb = *do_not_disturb;
    });
  });
}

Result<void, std::string> store_turn_credential(surface::App& app, std::string& credential) {
  // The destructor clears the caller's string on every way out, early returns and exceptions
  // included. explicit_bzero is not optimized away, as a plain memset just before the end of a
  // lifetime may be. The string keeps its length and holds zero bytes.
  struct Wipe {
    std::string& s;
    ~Wipe() { ::explicit_bzero(s.data(), s.size()); }
  } wipe{credential};
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets) return err(std::string(kSecretsNotLoaded));
  // Counted in bytes: 8192 pass, 8193 are refused before the store is asked.
  if (credential.size() > kTurnCredentialMaxBytes)
    return err(
        std::string(secret_store::text(secret_store::SecretStoreError::TurnCredentialTooLong)));
  // An empty credential deletes the record.
  if (auto written = secrets->write_entry(secret_store::kTurnCredentialKey, credential); !written)
    return err(std::string(secret_store::text(written.error())));
  return {};
}

bool curtain_app_id_valid(std::string_view id) {
  if (tavro::support::trim_white_space(id).empty() || id.size() > kCurtainAppIdMaxBytes)
    return false;
  // Byte by byte: C2 85 (U+0085) is refused, C2 A0 and C3 A9 pass. A byte of 80..9F after another
  // lead byte belongs to an ordinary character, as in E2 82 AC.
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

boost::asio::awaitable<Result<void, std::string>> curtain_update(
    surface::App& app, std::optional<core::AppIdentity> add,
    std::optional<core::AppIdentity> remove, std::optional<bool> enabled) {
  // Without the call service the update fails here; unlike apply_settings_patch, it does not save
  // without one.
  auto calls = calls::Calls::get(app);
  if (!calls) co_return err(calls.error());
  // Held through the save: a call start never sees half of it.
  auto guard = co_await calls.value()->lock();
  auto state = app.managed().get<state::AppState>();
  if (!state) co_return err(std::string(kSettingsServiceNotReady));
  const auto snapshot = state->snapshot();
  if (snapshot.share.state != forms::ShareState::Idle)
    co_return err(std::string(kCurtainDuringShare));
  core::CurtainSettings curtain = snapshot.settings.curtain;
  if (enabled) curtain.enabled = *enabled;
  if (add) {
    // Only an addition is checked, so this test does not stand in the way of removing an entry.
    if (!curtain_app_id_valid(add->id)) co_return err(std::string(kCurtainAppInvalid));
    curtain.custom.add_app(*add);  // an app already covered is left as it is
  }
  if (remove) curtain.custom.remove_app(*remove);
  nlohmann::json custom = nlohmann::json::array();
  for (const auto& entry : curtain.custom.entries())
    custom.push_back(nlohmann::json::parse(core::to_json(entry).dump()));
  // Switch and list go together: with the curtain on and no custom app the patch is
  // {"curtain":{"enabled":true,"custom":[]}}.
  const nlohmann::json patch = {{"curtain", {{"enabled", curtain.enabled}, {"custom", custom}}}};
  // apply_in_call, since the lock is held here: apply would wait for it and never get it.
  if (auto applier = app.managed().get<SettingsApplier>())
    co_return applier->apply_in_call(calls.value()->state(), patch);
  auto saved = persist_settings(app, patch);
  if (!saved) co_return err(saved.error());
  co_return Result<void, std::string>{};
}

// Binds each command to its body. The handlers keep app by reference, so it must outlive the
// dispatch. The two deferrals run in the handler itself; the credential goes to the blocking pool,
// and the commands that may wait for the Calls lock run as coroutines on the runtime.
void bind_settings_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("set_turn_credential", [&app](commands::Call call) {
    auto given = commands::arg<std::string>(call, "credential");
    if (!given) return call.reply.fail(given.error());
    // Copies are wiped, never moved: a moved short string leaves its bytes behind.
    auto credential = std::make_shared<std::string>(given.value());
    ::explicit_bzero(given.value().data(), given.value().size());
    // The call's arguments hold a further copy of the text; get_ptr reaches it in place and gives
    // null for a value that is no string.
    if (auto* held = call.args["credential"].get_ptr<std::string*>())
      ::explicit_bzero(held->data(), held->size());
    boost::asio::post(calls::blocking_pool(),
                      [&app, credential, reply = std::move(call.reply)]() mutable {
                        Result<void, std::string> out = err(std::string(kTurnSaveFailed));
                        try {
                          out = store_turn_credential(app, *credential);
                        } catch (...) {
                          ::explicit_bzero(credential->data(), credential->size());
                        }
                        if (out)
                          reply.ok(nullptr);
                        else
                          reply.fail(std::move(out).error());
                      });
  });
  dispatch.bind("defer_ovidra_onboarding", [&app](commands::Call call) {
    if (auto deferred = defer_ovidra_onboarding(app); !deferred)
      return call.reply.fail(deferred.error());
    call.reply.ok(nullptr);
  });
  // The page's own arguments are not read: putting the calendar off is all it can ask.
  dispatch.bind("defer_calendar_onboarding", [&app](commands::Call call) {
    if (auto saved = persist_settings(app, {{"calendar", {{"onboardingDeferred", true}}}}); !saved)
      return call.reply.fail(saved.error());
    call.reply.ok(nullptr);
  });
  dispatch.bind("update_settings", [&app](commands::Call call) {
    auto given = commands::arg<nlohmann::json>(call, "patch");
    if (!given) return call.reply.fail(given.error());
    // The page names members by their dotted paths; every later step (the
    // camera's check included) reads the document's own shape.
    auto patch = settings_store::expand_patch(given.value());
    if (!patch) return call.reply.fail(patch.error().text());
    // co_spawn keeps the closure alive while the coroutine runs, so patch and reply stay valid
    // across the co_await. Detached: the outcome reaches the page through reply alone.
    boost::asio::co_spawn(
        app.runtime().executor(),
        [&app, patch = std::move(patch).value(),
         reply = std::move(call.reply)]() mutable -> boost::asio::awaitable<void> {
          auto out = co_await apply_settings_patch(app, std::move(patch));
          if (out)
            reply.ok(nullptr);
          else
            reply.fail(std::move(out).error());
        },
        boost::asio::detached);
  });
  // Shared end of the three curtain commands: starts curtain_update and answers from its result.
  // The handlers hold copies of it, since this local is gone once binding is done.
  const auto curtain = [&app](commands::Call call, std::optional<core::AppIdentity> add,
                              std::optional<core::AppIdentity> remove,
                              std::optional<bool> enabled) {
    boost::asio::co_spawn(
        app.runtime().executor(),
        [&app, reply = std::move(call.reply), add = std::move(add), remove = std::move(remove),
         enabled]() mutable -> boost::asio::awaitable<void> {
          auto out = co_await curtain_update(app, std::move(add), std::move(remove), enabled);
          if (out)
            reply.ok(nullptr);
          else
            reply.fail(std::move(out).error());
        },
        boost::asio::detached);
  };
  const auto identity = [](const commands::Call& call) -> Result<core::AppIdentity, std::string> {
    return commands::form_arg<forms::AppIdentity>(call, "identity");
  };
  dispatch.bind("set_curtain_enabled", [curtain](commands::Call call) {
    auto enabled = commands::arg<bool>(call, "enabled");
    if (!enabled) return call.reply.fail(enabled.error());
    curtain(std::move(call), std::nullopt, std::nullopt, enabled.value());
  });
  // enabled stays nullopt, so adding an app does not switch the curtain on. The identity is read
  // before call is moved away.
  dispatch.bind("add_custom_app", [curtain, identity](commands::Call call) {
    auto app = identity(call);
    if (!app) return call.reply.fail(app.error());
    curtain(std::move(call), std::move(app).value(), std::nullopt, std::nullopt);
  });
  // The identity sits in the third place, remove; in the second it would be added.
  dispatch.bind("remove_custom_app", [curtain, identity](commands::Call call) {
    auto app = identity(call);
    if (!app) return call.reply.fail(app.error());
    curtain(std::move(call), std::nullopt, std::move(app).value(), std::nullopt);
  });
}

}  // namespace qev::app::engine_bridge
