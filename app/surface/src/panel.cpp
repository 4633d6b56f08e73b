/*
 * Shows, sizes, places and hides the panel window, with PanelState holding what is wanted
 * (should_show), what the page has reported and where the panel is anchored. Showing takes two
 * conditions, the wish and a reported size, so either show or the page's size report can be the
 * step that reveals it. Hiding may first have to end a capture; the window then stays up until the
 * drain reports back on the main thread. The functions in the panel namespace take PanelState's
 * mutex themselves, and the helpers above them expect the caller to hold it where state is
 * involved. Window work belongs on the main thread, which hide_task, show_for_knock and the
 * command bindings arrange.
 */
#include "qev/app/surface/panel.hpp"

#include <algorithm>
#include <cmath>

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface {

namespace {

using tavro::support::err;
using tavro::support::Ok;

constexpr std::string_view kPanelTarget = "qev_app::surface::panel";
constexpr std::string_view kNotReady = "Das Panel ist noch nicht bereit.";
constexpr std::string_view kOpenFailed = "Das Qev-Panel konnte nicht geöffnet werden.";
constexpr std::string_view kSizeFailed = "Die Panelgröße konnte nicht angepasst werden.";
constexpr std::string_view kPlaceFailed = "Panel konnte nicht positioniert werden.";
constexpr std::string_view kShowFailed = "Panel konnte nicht angezeigt werden.";
constexpr std::string_view kHideFailed = "Panel konnte nicht verborgen werden.";
constexpr std::string_view kBadSize = "Die Panelgröße ist ungültig.";
constexpr std::string_view kLockedWindows = "Die echte Fensterumgebung ist für Tests gesperrt.";

VoidResult fail(std::string_view text) {
  return err(std::string(text));
}

WindowSpec panel_spec() {
  WindowSpec spec;
  spec.label = std::string(kPanelLabel);
  spec.title = "Qev";
  spec.page = "/panel.html";
  spec.width = static_cast<int>(windows::kPanelWidth);
  // Provisional, as the page reports its real height once it has laid itself out.
  spec.height = 240;
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.background_rgb = 0x161513;
  spec.keep_on_screen = true;
  spec.popover = true;
  return spec;
}

// Without an AppState there is no policy to obey and the panel is allowed. Otherwise only Allowed
// passes, so AfterPause blocks showing as well.
bool popover_allowed(App& app) {
  auto state = app.managed().get<state::AppState>();
  return !state || state->snapshot().share.surface_policy.popover == forms::PopoverPolicy::Allowed;
}

// Makes sure the window exists, still hidden if newly created, and does nothing when it is already
// there. Ok implies a shell, which is why callers dereference app.shell() after it without another
// check.
VoidResult open_window(App& app) {
  if (media::real_devices_disabled(app.env())) return fail(kLockedWindows);
  Shell* shell = app.shell();
  if (shell == nullptr) return fail(kOpenFailed);
  if (shell->has_window(kPanelLabel)) return Ok{};
  if (!shell->create_window(panel_spec())) return fail(kOpenFailed);
  return Ok{};
}

VoidResult place_window(Shell& shell, const std::optional<windows::AnchorRect>& anchor,
                        double height) {
  const auto placement =
      windows::place_panel(shell.monitors(), shell.monitor_of(kPanelLabel), anchor, height);
  if (!placement) return Ok{};  // no monitor at all: nothing to change
  if (!shell.set_inner_size(kPanelLabel, placement->inner.width, placement->inner.height))
    return fail(kSizeFailed);
  if (!shell.set_outer_position(kPanelLabel, placement->x, placement->y)) return fail(kPlaceFailed);
  return Ok{};
}

VoidResult show_window(Shell& shell, const std::optional<windows::AnchorRect>& anchor,
                       double height) {
  // Placed before it is shown, so the panel appears where it belongs; this also brings it back
  // from the off-screen position hide_window leaves it in.
  if (auto placed = place_window(shell, anchor, height); !placed) return placed;
  if (!shell.show(kPanelLabel) || !shell.focus(kPanelLabel)) return fail(kShowFailed);
  return Ok{};
}

VoidResult hide_window(Shell& shell) {
  if (!shell.has_window(kPanelLabel)) return Ok{};
  // Off every screen first, so a desktop that animates the hide shows nothing.
  static_cast<void>(shell.set_outer_position(kPanelLabel, -32000, -32000));
  if (!shell.hide(kPanelLabel)) return fail(kHideFailed);
  return Ok{};
}

// The contacts' status refresh follows whether the panel is meant to show.
void follow_contacts(App& app, bool shows) {
  auto contacts = app.managed().get<ContactsLifecycle>();
  if (!contacts) return;
  if (shows)
    contacts->start_refresh();
  else
    contacts->stop_refresh();
}

// Counts as idle without an AppState, so a hide for a started call is then skipped.
bool join_idle(App& app) {
  auto state = app.managed().get<state::AppState>();
  return !state || state->snapshot().join.state == forms::JoinState::Idle;
}

}  // namespace

namespace panel {

// Must run on the main thread. Ok does not mean visible: the policy may withhold the panel, or its
// size may not be known yet. Callers that need to know read should_show afterwards, as
// show_for_knock does.
VoidResult show(App& app) {
  auto st = app.managed().get<PanelState>();
  if (!st) return fail(kNotReady);
  std::lock_guard lock(st->mutex);
  if (auto opened = open_window(app); !opened) return opened;
  st->should_show = popover_allowed(app);
  st->quick_invoke = false;
  if (st->should_show) follow_contacts(app, true);
  // An explicit show ends the pause after a focus loss, so the next toggle is judged by
  // should_show alone.
  st->hidden_at.reset();
  if (!st->should_show) return Ok{};
  // Without a reported size the page reveals the panel with its first report.
  if (st->size_reported) {
    if (auto shown = show_window(*app.shell(), st->anchor, st->reported_height); !shown)
      return shown;
  }
  // What the panel shows of the calendar is fresh when the user looks.
  if (auto calendar = app.managed().get<CalendarRefresh>()) calendar->request_refresh();
  return Ok{};
}

namespace {

// The hide's last steps, under the panel's lock.
VoidResult finish_hide(App& app) {
  follow_contacts(app, false);
  Shell* shell = app.shell();
  if (shell == nullptr) return Ok{};
  if (auto hidden = hide_window(*shell); !hidden) return hidden;
  // Sent only once the hide has worked, so listeners do not take a panel still on screen for a
  // hidden one.
  app.events().emit_event(kPanelHiddenEvent, nullptr);
  return Ok{};
}

// Once the panel's capture has drained: hidden, unless the drain failed or
// the panel was shown again meanwhile. The drain's or the hide's failure.
VoidResult finish_after_drain(App& app, VoidResult drained) {
  if (!drained) {
    QEV_WARN(kPanelTarget)
        .text("error", drained.error())
        .msg("panel stays open: its capture did not end");
  }
  auto st = app.managed().get<PanelState>();
  if (!st) return drained;
  std::lock_guard lock(st->mutex);
  // Cleared whatever the outcome, because report_size leaves the window alone for as long as it is
  // set.
  st->draining = false;
  if (!drained) {
    // Still on screen, so meant to show: the next hide can take it away.
    st->should_show = true;
    return drained;
  }
  // A show or toggle during the drain set the wish again, and the newer wish wins over the older
  // hide.
  if (st->should_show) return Ok{};
  auto done = finish_hide(app);
  if (!done) {
    QEV_WARN(kPanelTarget).text("error", done.error()).msg("panel could not be hidden");
  }
  return done;
}

}  // namespace

// Hides for the given reason if that reason still applies. When a drain begins, Ok means only that
// the hide is under way, and the final result goes to the drained callback; otherwise the return
// value is the final result and the callback is not used.
VoidResult hide(App& app, PanelHideReason reason, std::optional<std::uint64_t> guard,
                std::function<void(VoidResult)> drained) {
  auto lifetime = app.managed().get<PanelLifetimeEnd>();
  auto st = app.managed().get<PanelState>();
  Shell* shell = app.shell();
  if (!st) {
    // Without state nobody can tell whether the panel was opened by quick invoke, so these two
    // reasons do nothing and the others hide the window directly.
    if (reason == PanelHideReason::QuickInvokeFocusLost ||
        reason == PanelHideReason::QuickInvokeCallStarted)
      return Ok{};
    return shell ? hide_window(*shell) : Ok{};
  }
  std::lock_guard lock(st->mutex);
  // The guard is the revision that asked for the hide. If 7 asked and 8 has been seen by the time
  // this runs, the policy may have changed and the hide is dropped.
  if (guard && *guard != st->seen_revision.load()) return Ok{};  // a newer snapshot has come since
  switch (reason) {
    case PanelHideReason::FocusLost:
      if (!st->should_show) return Ok{};
      break;
    case PanelHideReason::QuickInvokeFocusLost:
      if (!st->quick_invoke) return Ok{};
      break;
    case PanelHideReason::QuickInvokeCallStarted:
      if (!st->quick_invoke || join_idle(app)) return Ok{};
      break;
    case PanelHideReason::Requested:
    case PanelHideReason::ShareSurfacePolicy:
      break;
  }
  st->should_show = false;
  st->quick_invoke = false;
  // Stamped for a focus loss only, as the input to the 180 ms rule in toggled_visibility.
  if (reason == PanelHideReason::FocusLost) st->hidden_at = st->clock();
  // The window's lifetime ends first: what its capture holds is released
  // before the panel goes, and a capture that cannot end keeps it open.
  if (lifetime && lifetime->revoke && shell != nullptr) {
    // revoke returns true when the capture needs time to end. Its callback posts the last steps
    // instead of running them in place, since finish_after_drain takes the mutex that is held
    // here.
    st->draining = lifetime->revoke([&app, drained](VoidResult outcome) {
      if (Shell* s = app.shell()) {
        s->post_main([&app, outcome, drained] {
          auto finished = finish_after_drain(app, outcome);
          if (drained) drained(std::move(finished));
        });
      }
    });
    // False from revoke means there was nothing to wait for, so the hide finishes below at once.
    if (st->draining) return Ok{};
  }
  return finish_hide(app);
}

// Runs hide on the main thread and can wait for a drain without blocking that thread. When its
// hide starts one, the answer is what finish_after_drain returns.
boost::asio::awaitable<VoidResult> hide_task(App& app, PanelHideReason reason,
                                             std::optional<std::uint64_t> guard) {
  // A focus loss while the panel's capture asks for the microphone (the
  // system's question takes the focus) leaves the panel open.
  auto lifetime = app.managed().get<PanelLifetimeEnd>();
  if ((reason == PanelHideReason::FocusLost || reason == PanelHideReason::QuickInvokeFocusLost) &&
      lifetime && lifetime->permission_pending) {
    auto pending = co_await lifetime->permission_pending();
    if (!pending) co_return fail(pending.error());
    if (pending.value()) co_return Ok{};
  }
  auto [tx, drain] = async::make_reply<VoidResult>();
  auto sender = std::make_shared<async::ReplySender<VoidResult>>(std::move(tx));
  bool draining = false;
  auto hidden = co_await on_main<VoidResult>(app, [&app, reason, guard, sender, &draining] {
    auto done = hide(app, reason, guard, [sender](VoidResult r) { sender->send(std::move(r)); });
    if (auto st = app.managed().get<PanelState>()) {
      std::lock_guard lock(st->mutex);
      draining = st->draining;
    }
    return done;
  });
  if (!hidden) co_return fail(kNotReady);
  if (!*hidden || !draining) co_return std::move(*hidden);
  auto drained = co_await drain->wait();
  if (!drained) co_return fail(kNotReady);
  co_return std::move(*drained);
}

// Takes the page's measured size; the width is validated, but the window keeps its fixed panel
// width. This is also the step that reveals a panel wanted before its size was known.
VoidResult report_size(App& app, double width, double height) {
  if (!windows::is_valid_panel_report(width, height)) return fail(kBadSize);
  auto st = app.managed().get<PanelState>();
  if (!st) return fail(kNotReady);
  std::lock_guard lock(st->mutex);
  if (auto opened = open_window(app); !opened) return opened;
  Shell& shell = *app.shell();
  // Rounded up so that no content is cut off. Heights of 240.2 and 240.9 both give 241 and cause
  // one resize, while 241.1 gives 242 and causes another.
  const double k = std::ceil(height);
  if (!st->size_reported || std::abs(st->reported_height - k) > 0.5) {
    if (!shell.set_inner_size(kPanelLabel, windows::kPanelWidth, k)) return fail(kSizeFailed);
    st->reported_height = k;
  }
  // Set only after the resize has worked, so a failed first report does not let show use a height
  // that was not applied.
  st->size_reported = true;
  if (st->draining) return Ok{};  // shown until its capture has ended
  if (st->should_show && popover_allowed(app))
    return show_window(shell, st->anchor, st->reported_height);
  return hide_window(shell);
}

// The result tells whether the panel is meant to show: false with no error means the policy
// withheld it.
boost::asio::awaitable<tavro::support::Result<bool, std::string>> show_for_knock(App& app) {
  using Shown = tavro::support::Result<bool, std::string>;
  auto shown = co_await on_main<Shown>(app, [&app]() -> Shown {
    if (auto done = show(app); !done) return err(done.error());
    auto st = app.managed().get<PanelState>();
    // show has released the mutex by now, so it is taken afresh to read the wish.
    std::lock_guard lock(st->mutex);
    return st->should_show;
  });
  if (!shown) co_return err(std::string(kNotReady));
  co_return std::move(*shown);
}

// Keeps the click that took the focus from reopening the panel it has just closed. Hidden 100 ms
// ago gives false; hidden 200 ms ago and not wanted gives true.
bool toggled_visibility(bool wanted, std::optional<std::chrono::steady_clock::time_point> hidden_at,
                        std::chrono::steady_clock::time_point now) {
  // A hide later than now is possible because the caller supplies the time, which may have been
  // read before the hide ran. It counts as just hidden.
  if (hidden_at && (*hidden_at > now || now - *hidden_at < std::chrono::milliseconds(180)))
    return false;
  return !wanted;
}

std::chrono::steady_clock::time_point now(App& app) {
  auto st = app.managed().get<PanelState>();
  // The same clock that stamps hidden_at, so the two times can be compared.
  return st ? st->clock() : std::chrono::steady_clock::now();
}

VoidResult toggle(App& app, std::optional<windows::AnchorRect> anchor,
                  std::chrono::steady_clock::time_point now) {
  auto st = app.managed().get<PanelState>();
  if (!st) return fail(kNotReady);
  std::lock_guard lock(st->mutex);
  if (auto opened = open_window(app); !opened) return opened;
  // A toggle without an anchor keeps the previous one, and later shows and size reports place the
  // panel by it.
  if (anchor) st->anchor = anchor;
  st->should_show = toggled_visibility(st->should_show, st->hidden_at, now) && popover_allowed(app);
  // The pause works once: the click it swallowed clears it, and the next click toggles normally
  // even within the 180 ms.
  st->hidden_at.reset();
  st->quick_invoke = false;
  follow_contacts(app, st->should_show);
  if (st->should_show && st->size_reported)
    return show_window(*app.shell(), st->anchor, st->reported_height);
  // Wanted but not sized yet: the page's first report shows it.
  if (st->should_show) return Ok{};
  return hide_window(*app.shell());
}

}  // namespace panel

void PanelModule::register_state(App& app) {
  app.managed().manage(std::make_shared<PanelState>());
  auto control = std::make_shared<PanelControl>();
  // Callable from any thread, but off the main thread Ok means only that the show was posted, and
  // a failure there is dropped.
  control->show = [&app]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr) return fail(kNotReady);
    if (shell->on_main_thread()) return panel::show(app);
    shell->post_main([&app] { static_cast<void>(panel::show(app)); });
    return Ok{};
  };
  app.managed().manage(std::move(control));
}

// True while no call is joined, onboarding was not put off, and at least one of the two identity
// values is absent.
bool panel::wants_onboarding(const state::AppSnapshot& s) {
  const auto& ovidra = s.settings.profile.ovidra;
  return s.join.state == forms::JoinState::Idle && !ovidra.onboarding_deferred &&
         (!ovidra.identity || !ovidra.contact_identity_handle);
}

VoidResult PanelModule::setup(App& app) {
  // Isolated test processes run without the real window environment.
  if (media::real_devices_disabled(app.env())) return Ok{};
  if (auto opened = open_window(app); !opened) return opened;
  const auto& args = app.args();
  // Skips the program name. The empty check matters because stepping past the end of an empty list
  // is undefined.
  const bool background =
      std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--background") != args.end();
  if (background) return Ok{};
  // Shown at start for the first-run onboarding only; the page offers it.
  auto state = app.managed().get<state::AppState>();
  if (!state || !panel::wants_onboarding(state->snapshot())) return Ok{};
  // Posted, and its failure only logged, so a panel that cannot be shown does not fail the setup.
  app.shell()->post_main([&app] {
    if (auto shown = panel::show(app); !shown) {
      QEV_WARN(kPanelTarget)
          .text("error", shown.error())
          .msg("first-run Ovidra panel could not be shown");
    }
  });
  return Ok{};
}

// Records the newest revision seen, for hide's guard, and asks for a hide when the policy is
// AfterPause. Other policies leave a visible panel alone here.
void PanelModule::sync(App& app, const state::AppSnapshot& snapshot) {
  auto st = app.managed().get<PanelState>();
  if (!st) return;
  const std::uint64_t revision = snapshot.revision;
  const std::uint64_t previous = st->seen_revision.load();
  std::uint64_t seen = previous;
  // Raises the mark to this revision but does not lower it: a failed exchange reloads seen. If 7
  // competes with 8 and 8 gets in first, the loop ends with seen at 8 and the snapshot counts as
  // stale. An equal revision goes on.
  while (seen < revision && !st->seen_revision.compare_exchange_weak(seen, revision)) {
  }
  if (seen > revision) return;  // stale
  if (snapshot.share.surface_policy.popover != forms::PopoverPolicy::AfterPause) return;
  if (Shell* shell = app.shell()) {
    shell->post_main([&app, revision] {
      static_cast<void>(panel::hide(app, PanelHideReason::ShareSurfacePolicy, revision));
    });
  }
}

void PanelModule::on_window_event(App& app, const WindowEvent& event) {
  if (event.label != kPanelLabel) return;
  if (event.kind == WindowEventKind::Unfocused) {
    // Spawned as a task because hide_task may have to wait for the microphone question, which an
    // event handler cannot do. A close request has no such exception and hides at once.
    WindowTasks::of(app)->spawn(app, [&app]() -> boost::asio::awaitable<void> {
      static_cast<void>(co_await panel::hide_task(app, PanelHideReason::FocusLost));
    });
  } else if (event.kind == WindowEventKind::CloseRequested) {
    static_cast<void>(panel::hide(app, PanelHideReason::Requested));
  }
}

void bind_panel_commands(App& app, commands::Dispatch& dispatch) {
  // Window work belongs to the main thread; the answer is given there.
  auto on_main = [&app](commands::Call call, std::function<VoidResult()> work) {
    answer_on_main(app, std::move(call), kNotReady, std::move(work));
  };
  // Goes through hide_task so that the page gets its answer after a drain started by this hide has
  // ended, not when it begins.
  dispatch.bind("panel_hide", [&app](commands::Call call) {
    answer_task(app, std::move(call),
                [&app] { return panel::hide_task(app, PanelHideReason::Requested); });
  });
  dispatch.bind("panel_report_size", [&app, on_main](commands::Call call) {
    double size[2] = {0, 0};
    const char* keys[2] = {"width", "height"};
    // Both numbers are read before the call is moved away, so an argument error can still be
    // answered here, without going to the main thread.
    for (int i = 0; i < 2; ++i) {
      auto v = commands::arg<nlohmann::json>(call, keys[i]);
      if (!v) return call.reply.fail(v.error());
      if (!v->is_number())
        return call.reply.fail(commands::arg_error("panel_report_size", keys[i], "expected f64"));
      size[i] = v->get<double>();
    }
    on_main(std::move(call),
            [&app, w = size[0], h = size[1]] { return panel::report_size(app, w, h); });
  });
}

}  // namespace qev::app::surface
