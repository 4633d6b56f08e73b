#include "qev/app/calls/deeplink.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/async/one_shot.hpp"
#include "qev/core/invite.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/url.hpp"

namespace qev::app::calls::deeplink {

namespace {

void not_joined(surface::App& app, const std::string& text) {
  QEV_WARN(kTarget).text("error", text).msg("an external invitation was not joined");
  auto panel = app.managed().get<surface::PanelControl>();
  const surface::VoidResult shown =
      panel ? panel->show() : surface::VoidResult(tavro::support::err(std::string("no panel")));
  if (!shown) {
    QEV_WARN(kTarget)
        .text("error", shown.error())
        .msg("the panel could not be shown for a failed invitation");
  }
}

// The one join question that may be open, and the room it asks about.
struct JoinPrompt {
  std::mutex mu;
  std::optional<std::string> room;  // grouped code; set while the question is open
};

std::shared_ptr<JoinPrompt> join_prompt(surface::App& app) {
  if (auto prompt = app.managed().get<JoinPrompt>()) return prompt;
  app.managed().manage(std::make_shared<JoinPrompt>());
  return app.managed().get<JoinPrompt>();
}

// The shared question. The task waits for the answer without holding a
// thread: the dialog lives on the windows' thread, and the blocking pool,
// which call start and end need, is never taken for as long as a user thinks.
boost::asio::awaitable<surface::activation::ConfirmResult> ask(surface::App& app,
                                                               std::string message,
                                                               std::string label) {
  auto [sender, answer] = async::make_reply<surface::activation::ConfirmResult>();
  auto reply =
      std::make_shared<async::ReplySender<surface::activation::ConfirmResult>>(std::move(sender));
  surface::activation::ask_confirmation(
      app, std::move(message), std::move(label),
      [reply](surface::activation::ConfirmResult r) { reply->send(std::move(r)); });
  auto got = co_await answer->wait();
  if (!got) co_return tavro::support::err(std::string(surface::activation::kDialogFailed));
  co_return std::move(*got);
}

}  // namespace

std::optional<std::vector<std::string>> parse_new_url_payload(std::string_view payload) {
  if (payload.size() > kPayloadLimit) return std::nullopt;
  auto parsed = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : parsed) {
    if (!element.is_string()) return std::nullopt;
    // One element that is no URL spoils the whole event.
    auto url = tavro::support::parse_absolute_url(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(url.value().text));
  }
  return urls;
}

void handle_url(surface::App& app, std::string url) {
  if (url.size() > kLinkLimit || !core::parse_invite_link(url)) return;
  boost::asio::co_spawn(app.runtime().executor(), confirm_join(app, std::move(url)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> confirm_join(surface::App& app, std::string url) {
  auto code = core::InviteCode::from_link_or_code(url);
  if (!code) {
    const auto kind = code.error().kind;
    auto text = join_error_text(static_cast<std::size_t>(kind));
    set_join_error(app, text, std::string(core::join_error_key(kind)));
    not_joined(app, text);
    co_return;
  }
  state::AppSnapshot snapshot;
  if (auto st = app.managed().get<state::AppState>()) snapshot = st->snapshot();
  const bool in_call = snapshot.join.state != forms::JoinState::Idle;
  if (in_call && snapshot.join.code == code->grouped()) co_return;  // already there

  // One question at a time: a link for another room while it is open is
  // refused with a word to the user, so that an answer always belongs to the
  // link that asked; the same room again is already being asked about.
  auto prompt = join_prompt(app);
  {
    std::lock_guard lock(prompt->mu);
    if (prompt->room) {
      if (*prompt->room == code->grouped()) co_return;
      const std::string text(kQuestionOpen);
      set_join_error_text(app, text);
      not_joined(app, text);
      co_return;
    }
    prompt->room = code->grouped();
  }
  auto answer = co_await ask(app, std::string(in_call ? kSwitchQuestion : kJoinQuestion),
                             std::string(in_call ? kSwitchLabel : kJoinLabel));
  {
    std::lock_guard lock(prompt->mu);
    prompt->room.reset();
  }
  if (!answer) {
    not_joined(app, answer.error());
    co_return;
  }
  if (!answer.value()) co_return;

  auto calls = Calls::get(app);
  if (!calls) {
    not_joined(app, calls.error());
    co_return;
  }
  if (in_call) {
    Outcome engine;
    {
      auto guard = co_await calls.value()->lock();
      const auto& factory = calls.value()->state().factory;
      if (factory) engine = check_engine_capacity(*factory, JoinProfile{}.connection_limit);
    }
    if (!engine) {
      set_join_error_text(app, engine.error());
      not_joined(app, engine.error());
      co_return;
    }
    co_await leave_call(app, calls.value());
  }
  auto generation = co_await clear_for_new_call(calls.value(), app, code.value());
  if (!generation) {
    not_joined(app, generation.error());
    co_return;
  }
  // The prompt promised a muted join; no camera is attached to a call's start.
  JoinProfile profile = join_profile(app, code->str());
  profile.muted_at_start = true;
  auto started = co_await start_call(calls.value(), app, std::move(profile), generation.value());
  if (!started) not_joined(app, started.error());
}

surface::VoidResult DeeplinkModule::setup(surface::App& app) {
  if (media::real_devices_disabled(app.env())) return tavro::support::Ok{};
  const auto& args = app.args();
  for (std::size_t i = 1; i < args.size(); ++i) handle_url(app, args[i]);
  return tavro::support::Ok{};
}

void DeeplinkModule::on_launch(surface::App& app, const std::vector<std::string>& args,
                               const std::string&) {
  if (media::real_devices_disabled(app.env())) return;
  for (std::size_t i = 1; i < args.size(); ++i) handle_url(app, args[i]);
}

}  // namespace qev::app::calls::deeplink
