#include "qev/app/sharing/controls.hpp"

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/engine/annotation_module.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/share_module.hpp"

namespace qev::app::sharing {

using forms::PillControl;
using tavro::support::Err;
using tavro::support::Ok;

namespace {

state::AppSnapshot control_snapshot(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  return st ? st->snapshot() : state::AppSnapshot{};
}

void publish_control(surface::App& app,
                     const std::function<state::AppSnapshot(state::AppState&)>& update) {
  if (auto st = app.managed().get<state::AppState>()) app.events().emit_snapshot(update(*st));
}

engine::EngineCommand chat_open_command(bool open) {
  return engine::cmd::Chat{engine::chat_command(engine::chat::SetOpen{open})};
}

// The reaction pop-over: a toggle opens it here (moving it from the other
// window) or closes it here; a close only closes it here. Opening it closes
// the chat pop-over and tells the session so, ignoring the outcome.
void reaction_popover(surface::App& app, calls::CallState& call, const state::AppSnapshot& snap,
                      bool toggle, ControlOrigin origin) {
  const bool open_here = snap.reactions.open && snap.reactions.window == origin;
  if (!open_here && !toggle) return;
  const bool open = toggle && !open_here;
  publish_control(app, [&](state::AppState& st) {
    return calls::snapshot_set_reactions_open(st, open, origin);
  });
  if (open && call.engine) (void)call.engine->send(chat_open_command(false));
}

}  // namespace

std::string_view reaction_emoji(PillControl control) {
  switch (control) {
    case PillControl::ReactLike:
      return "\U0001F44D";
    case PillControl::ReactLove:
      return "\u2764\uFE0F";
    case PillControl::ReactLaugh:
      return "\U0001F602";
    case PillControl::ReactCelebrate:
      return "\U0001F389";
    case PillControl::ReactClap:
      return "\U0001F44F";
    case PillControl::ReactMindBlown:
      return "\U0001F92F";
    default:
      return {};
  }
}

boost::asio::awaitable<calls::Outcome> control_action(surface::App& app, std::string expected_call,
                                                      PillControl control, ControlOrigin origin) {
  auto found = Sharing::get(app);
  if (!found) co_return Err(found.error());
  auto sharing = std::move(found).value();
  auto& service = *sharing->calls();
  auto guard = co_await service.lock();
  auto& call = service.state();
  const auto snap = control_snapshot(app);

  // The picker opens for the window's call whatever the view or the policy says.
  if (control == PillControl::StartShare) {
    if (snap.me.id != expected_call) co_return Ok();
    co_return open_share_picker(app, *sharing, call, snap, false);
  }
  if (snap.join.state != forms::JoinState::InCall || snap.me.id != expected_call) co_return Ok();
  const auto pill = snap.share.surface_policy.pill;
  if (pill == forms::PillSurface::Hidden) co_return Ok();
  if (pill == forms::PillSurface::Chip && control != PillControl::StopShare) co_return Ok();
  const bool popover_allowed =
      snap.share.surface_policy.popover != forms::PopoverPolicy::AfterPause;

  switch (control) {
    case PillControl::Mute:
    case PillControl::Unmute:
      co_return calls::Calls::send_to_engine(call,
                                             engine::cmd::SetMuted{control == PillControl::Mute});
    case PillControl::CameraOff:
      co_return devices::set_call_camera_mode(app, call, forms::CameraMode::Off);
    case PillControl::CameraAuto:
      co_return devices::set_call_camera_mode(app, call, forms::CameraMode::Auto);
    case PillControl::CameraAlways:
      co_return devices::set_call_camera_mode(app, call, forms::CameraMode::Always);
    case PillControl::Leave:
      co_await calls::leave_call_locked(app, service);
      co_return Ok();
    case PillControl::RetrySignaling:
      co_return calls::Calls::send_to_engine(call, engine::cmd::RetrySignaling{});
    case PillControl::StopShare:
    case PillControl::DismissSharePicker: {
      const bool dismiss = control == PillControl::DismissSharePicker;
      if (dismiss && snap.share.state != forms::ShareState::Picking) co_return Ok();
      co_await stop_local_share(*sharing, call);
      publish_share_cleared(app);
      if (dismiss) co_return Ok();
      co_return calls::Calls::send_to_engine(call, engine::cmd::Share{engine::share::Stop{}});
    }
    case PillControl::StartShare:
      co_return Ok();  // taken above
    case PillControl::ToggleChat:
      publish_control(app, [](state::AppState& st) { return calls::snapshot_close_reactions(st); });
      // chat.open follows later, when the session reports the new state.
      co_return calls::Calls::send_to_engine(call, chat_open_command(!snap.chat.open));
    case PillControl::ToggleReactions:
    case PillControl::CloseReactions:
      if (popover_allowed && call.engine)
        reaction_popover(app, call, snap, control == PillControl::ToggleReactions, origin);
      co_return Ok();
    case PillControl::ReactLike:
    case PillControl::ReactLove:
    case PillControl::ReactLaugh:
    case PillControl::ReactCelebrate:
    case PillControl::ReactClap:
    case PillControl::ReactMindBlown:
      if (!popover_allowed) co_return Ok();
      co_return calls::Calls::send_to_engine(
          call, engine::cmd::React{std::string(reaction_emoji(control))});
    case PillControl::PauseShare:
    case PillControl::ResumeShare:
      co_return pause_local_share(*sharing, call, control == PillControl::PauseShare);
    case PillControl::TogglePen:
      co_return calls::Calls::send_to_engine(
          call,
          engine::cmd::Annotation{engine::annotation_command(
              engine::annotation_cmd::SetAnnotating{snap.share.marks != forms::ShareMarks::Pen})});
  }
  co_return Ok();
}

void bind_control_commands(surface::App& app, commands::Dispatch& dispatch) {
  register_pill_calls(app);
  dispatch.bind("share_control", [&app](commands::Call call) {
    auto expected = commands::arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    auto control = commands::form_arg<PillControl>(call, "control");
    if (!control) return call.reply.fail(control.error());
    calls::run_command(app, std::move(call), [&app, c = *control, e = std::move(expected).value()] {
      return control_action(app, e, c, ControlOrigin::Share);
    });
  });
}

}  // namespace qev::app::sharing
