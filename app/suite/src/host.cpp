/*
 * Carries out what other applications of the suite ask of Qev, against the running application.
 * Joins, knocks and chat openings are built as coroutines and go through run_with_wait, which
 * blocks the calling thread until the task ends or the given wait function gives up. A join or
 * knock that outlasts the wait is reported as still under way and runs on, while a chat that does
 * so counts as not ready. Errors travel back as text that the requesting application can show.
 */
#include "qev/app/suite/host.hpp"

#include "qev/app/suite/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contacts/contact_calls.hpp"
#include "qev/app/contacts/record.hpp"
#include "qev/app/contacts/service.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/log/log.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::suite {

namespace {

using tavro::support::err;

// The call starts refuse while a call runs or starts; that refusal reaches
// the requesting app as the user would read it.
boost::asio::awaitable<TaskOutcome> refusing_start(surface::App& app,
                                                   boost::asio::awaitable<TaskOutcome> start) {
  auto out = co_await std::move(start);
  // A success or another error passes through unchanged; this one refusal is looked into further,
  // because a running call can be behind it.
  if (out || out.error() != calls::kPersonalLinkRefused) co_return out;
  auto service = calls::Calls::get(app);
  if (!service) co_return out;
  // The call state is read under the service's lock and after the failed start, so a call that has
  // ended by then leaves the first error in place.
  auto guard = co_await service.value()->lock();
  const calls::CallState& call = service.value()->state();
  if (call.engine || call.starting) co_return err(std::string(kLeaveCallFirst));
  co_return out;
}

}  // namespace

// finished is false when wait gave up. A task that threw counts as finished, with kActionFailed. A
// caller on a thread that the executor needs would block the very task it waits for.
WaitedTask run_with_wait(surface::App& app,
                         std::function<boost::asio::awaitable<TaskOutcome>()> task,
                         const std::function<bool(std::future<TaskOutcome>&)>& wait) {
  std::future<TaskOutcome> future;
  try {
    // co_spawn keeps this function object until the coroutine ends, so what the task has captured
    // stays valid even after the wait gave up.
    future = boost::asio::co_spawn(
        app.runtime().executor(),
        [task = std::move(task)]() -> boost::asio::awaitable<TaskOutcome> {
          co_return co_await task();
        },
        boost::asio::use_future);
  } catch (const std::exception&) {
    return {true, err(std::string(kActionFailed))};
  }
  // Giving up drops the future but not the task; a future from use_future does not block in its
  // destructor.
  if (!wait(future)) return {false, {}};
  try {
    return {true, future.get()};
  } catch (const std::exception&) {
    return {true, err(std::string(kActionFailed))};
  }
}

void show_card_task(surface::App& app) {
  app.runtime().spawn([&app] {
    auto panel = app.managed().get<surface::PanelControl>();
    const surface::VoidResult shown =
        panel && panel->show ? panel->show() : tavro::support::err(std::string("no panel"));
    if (!shown) {
      QEV_WARN(kSuiteLogTarget).msg("{}", kCardNotShown);
    }
  });
}

Readiness AppActionHost::readiness() {
  auto st = app_.managed().get<state::AppState>();
  if (!st) return {};
  // One snapshot serves all three answers, so they describe the same moment.
  const state::AppSnapshot s = st->snapshot();
  Readiness r;
  r.idle = s.join.state == forms::JoinState::Idle;
  r.card_visible = s.share.surface_policy.popover != forms::PopoverPolicy::AfterPause;
  const auto& name = s.settings.profile.display_name;
  r.named = name && !tavro::support::trim_white_space(*name).empty();
  return r;
}

HostResult<std::optional<std::string>> AppActionHost::contact_name(const std::string& id) {
  auto secrets = app_.managed().get<secret_store::Secrets>();
  if (!secrets) return err(std::string(contacts::kSecretsNotReady));
  auto found = contacts::ContactsRecord(*secrets).get(id);
  if (!found) {
    // An unknown contact is a success without a name, which lets the caller tell it from a store
    // that failed.
    if (found.error() == secret_store::SecretStoreError::ContactGone)
      return std::optional<std::string>{};
    return err(std::string(secret_store::text(found.error())));
  }
  return std::optional<std::string>(found.value().name);
}

void AppActionHost::show_card() {
  show_card_task(app_);
}

HostResult<JoinOutcome> AppActionHost::join_personal_room() {
  surface::App& app = app_;
  auto run = run_with_wait(
      app, [&app] { return refusing_start(app, calls::join_personal_room(app)); }, options_.wait);
  if (!run.finished) return JoinOutcome::StillJoining;
  if (!run.outcome) return err(run.outcome.error());
  return JoinOutcome::Joined;
}

HostResult<KnockOutcome> AppActionHost::knock_contact(const std::string& id) {
  surface::App& app = app_;
  // The id is copied because the knock may still run after the caller's string is gone.
  auto run = run_with_wait(
      app, [&app, id] { return refusing_start(app, contacts::join_contact(app, id)); },
      options_.wait);
  if (!run.finished) return KnockOutcome::StillKnocking;
  if (!run.outcome) return err(run.outcome.error());
  return KnockOutcome::Knocked;
}

HostResult<void> AppActionHost::open_contact_chat(const std::string& id) {
  surface::App& app = app_;
  auto run = run_with_wait(
      app,
      [&app, id]() -> boost::asio::awaitable<TaskOutcome> {
        co_return co_await contact_chat::open_chat(app, id);
      },
      options_.wait);
  // The service answers at once; one that does not is not ready.
  if (!run.finished) return err(std::string(kChatNotReady));
  return run.outcome;
}

bool AppActionHost::begin_contact_refresh() {
  const auto now = options_.now();
  std::lock_guard lock(refresh_mu_);
  // A time before the stored one also counts as too early; exactly one interval later is allowed.
  if (last_contact_refresh_ &&
      (now < *last_contact_refresh_ || now - *last_contact_refresh_ < kContactRefreshInterval))
    return false;
  // The slot is taken under the lock before the refresh is requested, so of two callers at the
  // same moment one gets through.
  last_contact_refresh_ = now;
  return true;
}

HostResult<void> AppActionHost::refresh_contacts() {
  auto service = contacts::Contacts::get(app_);
  if (!service) return err(std::string(contacts::kServiceNotReady));
  return service->request_refresh();
}

}  // namespace qev::app::suite
