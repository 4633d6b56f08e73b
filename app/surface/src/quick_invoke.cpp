/*
 * Answers a status command for the quick-invoke shortcut and closes its panel when a call is under
 * way or the panel loses focus. The status lives in a State object in managed state, guarded by
 * its own mutex; setup writes it and status_reply reads it. The two hooks share close_panel, which
 * needs a shell and does nothing without one.
 */
#include "qev/app/surface/quick_invoke.hpp"

#include <nlohmann/json.hpp>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface::quick_invoke {

namespace {

// The hide runs as a task (its window work on the main thread); the hooks only start it.
void close_panel(App& app, PanelHideReason reason, std::string_view warning) {
  if (app.shell() == nullptr) return;
  WindowTasks::of(app)->spawn(app, [&app, reason, warning]() -> boost::asio::awaitable<void> {
    // A failed hide ends as a warning in the log, since the hooks return nothing that could carry
    // it.
    if (!co_await panel::hide_task(app, reason)) {
      QEV_WARN(kTarget).msg("{}", warning);
    }
  });
}

}  // namespace

std::string_view text(Status status) {
  switch (status) {
    case Status::Pending:
      return "pending";
    case Status::Active:
      return "active";
    case Status::Rejected:
      return "rejected";
    case Status::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string status_reply(App& app) {
  Status status = Status::Unavailable;
  // Only the copy is made under the lock; the JSON is built after it. Without a State the reply
  // still comes, as "unavailable".
  if (auto st = app.managed().get<State>()) {
    std::lock_guard lock(st->mutex);
    status = st->status;
  }
  nlohmann::ordered_json reply;
  reply["accelerator"] = kAccelerator;
  reply["state"] = text(status);
  return reply.dump();
}

void QuickInvokeModule::register_state(App& app) {
  app.managed().manage(std::make_shared<State>());
}

VoidResult QuickInvokeModule::setup(App& app) {
  if (auto st = app.managed().get<State>()) {
    std::lock_guard lock(st->mutex);
    st->status = Status::Unavailable;
  }
  return tavro::support::Ok{};
}

void QuickInvokeModule::sync(App& app, const state::AppSnapshot& snapshot) {
  // A join state other than Idle counts as a call, so a later snapshot of the same call asks for
  // the hide again.
  if (snapshot.join.state == forms::JoinState::Idle) return;
  close_panel(app, PanelHideReason::QuickInvokeCallStarted,
              "quick-invoke panel could not close when a call started");
}

void QuickInvokeModule::on_window_event(App& app, const WindowEvent& event) {
  if (event.label != kPanelLabel || event.kind != WindowEventKind::Unfocused) return;
  close_panel(app, PanelHideReason::QuickInvokeFocusLost,
              "quick-invoke panel could not close after focus loss");
}

void bind_quick_invoke_command(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("quick_invoke_status",
                [&app](commands::Call call) { call.reply.ok_text(status_reply(app)); });
}

}  // namespace qev::app::surface::quick_invoke
