/*
 * Keeps one small window in step with the current call. A sync run compares the app snapshot with
 * the recorded model, tears the window down when its call is over, creates one for a new call, and
 * starts a handshake with the page. The page first reports its size for the wanted surface and
 * then reports ready; until both have arrived, apply keeps the window hidden. Sync runs, page
 * commands and the silence timer share pill::State and take its controller lock before changing
 * it, while Shell work is sent to the main thread with on_main. Page commands carry the window's
 * instance number, so a report from an earlier window is answered with Ok and dropped.
 */
#include "qev/app/surface/pill.hpp"

#include "qev/app/commands/form_args.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/window_tasks.hpp"
#include "qev/async/one_shot.hpp"
#include "qev/forms/arg_read.hpp"
#include "qev/log/diag.hpp"

namespace qev::app::surface {

namespace {

using tavro::support::err;
using tavro::support::Ok;
using windows::PillModel;
using windows::PillSurface;
namespace st = log::diag::state;

VoidResult pill_fail(std::string_view text) {
  return err(std::string(text));
}

// Without a managed AppState the result is built from default settings, so callers can read fields
// without a null check.
state::AppSnapshot pill_snapshot(App& app) {
  auto s = app.managed().get<state::AppState>();
  return s ? s->snapshot()
           : state::AppSnapshot::make(core::Settings::defaults(), "", state::ShellInfo{});
}

void diag_info(std::string_view state, std::string_view message) {
  QEV_DIAG(Info, log::diag::area::pill, log::diag::event::window, state).msg("{}", message);
}
// The error text goes into its own field, so the message stays the same wording for every
// occurrence.
void diag_warn(std::string_view state, std::string_view message,
               std::optional<std::string_view> error = std::nullopt) {
  if (error)
    QEV_DIAG(Warn, log::diag::area::pill, log::diag::event::window, state)
        .text("error", *error)
        .msg("{}", message);
  else
    QEV_DIAG(Warn, log::diag::area::pill, log::diag::event::window, state).msg("{}", message);
}

// The window operations below test this before they go to the main thread, and give up with
// kLockedText when it holds.
bool system_locked(App& app) {
  return media::real_devices_disabled(app.env());
}

// The instance is put into the page address because the page must send it back with its commands,
// where guard compares it with the model.
WindowSpec pill_spec(const std::string& instance, forms::PillMode mode) {
  WindowSpec spec;
  spec.label = std::string(kPillLabel);
  spec.title = "Qev Anruf";
  spec.page = "/pill.html?instance=" + instance;
  spec.width = static_cast<int>(windows::kPillDefaultWidth);
  spec.height = static_cast<int>(windows::kPillDefaultHeight);
  // Created hidden at the default size; apply shows it once the page has measured itself and
  // reported ready.
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  // Floating: above the other windows and off the task bar; where that cannot
  // be had (Wayland), an ordinary window.
  spec.keep_above = mode != forms::PillMode::Normal;
  spec.skip_taskbar = mode != forms::PillMode::Normal;
  // Typed into (the in-call chat), but never takes the focus by showing.
  spec.focus_on_map = false;
  spec.closable = false;
  spec.background_rgb = 0x161513;
  spec.keep_on_screen = true;
  return spec;
}

// The screens in logical pixels and each one's scale factor.
struct Screens {
  // The two vectors run in parallel: scales[i] belongs to screens[i], and apply looks the scale up
  // by that index. They must be replaced and cleared together.
  std::vector<windows::PillScreen> screens;
  std::vector<double> scales;
};
// Must run on the main thread, as it asks the Shell for its monitors; create_window calls it
// inside on_main.
tavro::support::Result<Screens, std::string> read_screens(Shell& shell) {
  const auto monitors = shell.monitors();
  auto listed = windows::list_screens(monitors, shell.primary_monitor());
  if (!listed) return err(listed.error());
  Screens out{std::move(listed).value(), {}};
  // An unusable scale is recorded as 1.0 instead of being skipped, because a gap would shift the
  // scales of the monitors after it against their screens.
  for (const auto& m : monitors)
    out.scales.push_back(windows::is_usable_scale(m.scale) ? m.scale : 1.0);
  return out;
}

// A missing shell or window counts as success, so calling this again after the window has gone
// does no harm. It leaves pill::State alone: the caller, holding the lock, clears the model after
// success and keeps it after failure.
boost::asio::awaitable<VoidResult> teardown(App& app) {
  if (system_locked(app)) co_return pill_fail(activation::kLockedText);
  auto done = co_await on_main<VoidResult>(app, [&app]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr || !shell->has_window(kPillLabel)) return Ok{};
    if (!shell->close(kPillLabel)) return pill_fail(kPillCloseFailed);
    // The shell destroys a window at once: one still listed will not go.
    if (shell->has_window(kPillLabel)) return pill_fail(kPillCloseSlow);
    return Ok{};
  });
  // An empty result means the main thread gave no answer, which is a different failure from a
  // window that refused to close.
  co_return done ? *done : pill_fail(kWindowServiceEnded);
}

// A page that has not reported ready for a surface it is to show by the limit
// is reported, and stays so until it does or its window goes.
// Each handshake (a new window, a new surface) is watched on its own.
void watch_page(App& app, pill::State& st, const std::string& instance) {
  // The number tells a timer whether its handshake is still the current one. If creating the
  // window was handshake 4 and a surface change started 5, the timer armed for 4 finds 5 in the
  // state and ends silently.
  const std::uint64_t handshake = ++st.handshakes;
  PageWatch::of(app)->arm([&app, instance, handshake] {
    // The timer callback cannot await the lock itself, so it hands the check to a coroutine.
    WindowTasks::of(app)->spawn(app, [&app, instance, handshake]() -> boost::asio::awaitable<void> {
      auto s = app.managed().get<pill::State>();
      if (!s) co_return;
      {
        auto lock = co_await s->controller.lock();
        // Everything is checked again under the lock, since the window, surface or call may have
        // changed while the timer ran. A hidden surface owes no ready report, and a page already
        // marked as failed keeps that report instead of this one.
        if (!s->model || s->model->instance != instance || s->handshakes != handshake ||
            s->model->ready || s->model->policy == PillSurface::Hidden || s->page_failed ||
            !pill::shows_call(pill_snapshot(app), *s->model))
          co_return;
        s->page_silent = true;
      }
      diag_warn(st::sync_error, "call window page did not report ready");
      pill::set_window_error(app, std::string(kPillPageSilent));
    });
  });
}

// The caller holds the controller lock. The model is stored only at the end, so a failure on the
// way leaves none behind and the next sync run starts afresh. Ok with no model is also possible:
// the call changed during creation and the new window was closed again.
boost::asio::awaitable<VoidResult> create_window(App& app, pill::State& s) {
  if (system_locked(app)) co_return pill_fail(activation::kLockedText);
  auto screens = co_await on_main<tavro::support::Result<Screens, std::string>>(
      app, [&app]() -> tavro::support::Result<Screens, std::string> {
        Shell* shell = app.shell();
        if (shell == nullptr) return err(std::string(windows::kScreensUnreadable));
        return read_screens(*shell);
      });
  // Two layers can fail here: the outer result is empty when the main thread did not answer, the
  // inner one holds an error when the screens could not be read.
  if (!screens) co_return pill_fail(kWindowServiceEnded);
  if (!*screens) co_return pill_fail(screens->error());
  if (auto valid = windows::validate_screen_layout(screens->value().screens); !valid)
    co_return pill_fail(valid.error());
  // Counting up gives a number no earlier window of this State had. An attempt that fails further
  // down uses its number up too.
  const std::string instance = std::to_string(++s.counter);
  // Read after the wait for the screens, so that the model gets the call and surface that hold
  // now.
  const auto snap = pill_snapshot(app);
  auto store = app.managed().get<PillPlacementStore>();
  if (!store) co_return pill_fail(kSettingsNotLoaded);
  auto placement = store->read();
  if (!placement) co_return pill_fail(placement.error());
  auto made = windows::new_model(instance, snap.me.id, snap.share.surface_policy.pill,
                                 placement.value(), screens->value().screens);
  if (!made) co_return pill_fail(made.error());
  // The instance and mode are copied into the closure, as the window is built later on another
  // thread.
  auto created = co_await on_main<bool>(app, [&app, instance, mode = snap.shell.pill_mode]() {
    Shell* shell = app.shell();
    return shell != nullptr && static_cast<bool>(shell->create_window(pill_spec(instance, mode)));
  });
  if (!created || !*created) co_return pill_fail(kPillOpenFailed);
  diag_info(st::created, "call window created");
  // Creation suspended this coroutine, so the call may have ended or me.id may have changed since
  // the model was made. Such a window would belong to no current call and is closed at once.
  const auto now = pill_snapshot(app);
  if (!pill::shows_call(now, made.value())) {
    auto gone = co_await teardown(app);
    // A window that would not go is kept on record, so the next run retries.
    if (!gone) s.model = std::move(made).value();
    co_return gone;
  }
  s.screens = std::move(screens->value().screens);
  s.scales = std::move(screens->value().scales);
  s.model = std::move(made).value();
  // Armed after the model is stored, because the watch compares its instance with the one in
  // s.model.
  watch_page(app, s, instance);
  co_return Ok{};
}

// A callback-answered action awaited on the runtime.
boost::asio::awaitable<VoidResult> awaited(std::function<void(DoneResult)> start) {
  // Turns a callback into something that can be awaited. The sender sits in a shared_ptr because
  // std::function requires a copyable callable. A wait that ends without a reply is reported as
  // the call service not being ready.
  auto [tx, shot] = async::make_reply<VoidResult>();
  auto sender = std::make_shared<async::ReplySender<VoidResult>>(std::move(tx));
  start([sender](VoidResult r) { sender->send(std::move(r)); });
  auto r = co_await shot->wait();
  co_return r ? std::move(*r) : pill_fail(kCallServiceNotReady);
}

// What a command handler works with while it holds the lock. Members are destroyed in reverse
// order, so the lock is released before the reference to the State that owns the mutex is given
// up.
struct Guarded {
  std::shared_ptr<pill::State> state;
  async::AsyncMutex::Guard lock;
  state::AppSnapshot snapshot;
  // False is no error: handlers answer Ok and do nothing. Only when it is true may a handler
  // dereference state->model.
  bool same = false;
};

// Looks up and locks the window's state, copies the snapshot, and tells
// whether the command comes from the current call's current window.
boost::asio::awaitable<tavro::support::Result<Guarded, std::string>> guard(
    App& app, std::optional<std::string_view> instance) {
  auto s = app.managed().get<pill::State>();
  if (!s) co_return err(std::string(kPillNotReady));
  auto lock = co_await s->controller.lock();
  // The snapshot is copied after the lock is obtained, so time spent waiting does not make it
  // stale.
  Guarded g{s, std::move(lock), pill_snapshot(app), false};
  // The model is tested before it is dereferenced, and a call without an instance never matches.
  g.same = instance && s->model && s->model->instance == *instance &&
           pill::shows_call(g.snapshot, *s->model);
  co_return g;
}

// Reads the raw JSON value first so that its type can be checked: 12 and 12.5 both pass and come
// back as doubles, while the string "12" is refused with an argument error.
tavro::support::Result<double, std::string> number_arg(const commands::Call& call,
                                                       std::string_view key) {
  auto v = commands::arg<nlohmann::json>(call, key);
  if (!v) return err(v.error());
  if (!v->is_number()) return err(commands::arg_error(call.name, key, "expected f64"));
  return v->get<double>();
}

// Makes the page prove itself again for the new surface: with measured empty and ready false,
// apply hides the window until a size and then a ready report arrive. A drag in progress is
// dropped as well. The instance and placement stay, since the window is the same.
void reset_handshake(PillModel& m, PillSurface policy) {
  m.policy = policy;
  m.ready = false;
  m.dragging = false;
  m.measured.reset();
  m.drag.reset();
}

}  // namespace

// The point is taken in physical pixels as it stands, while width, height and the gap of 8 are
// logical and get multiplied by the scale. At scale 1.5 a width of 200 becomes 300 and the gap 12.
// Without a pill window the point comes back unchanged.
std::pair<std::int32_t, std::int32_t> clear_of_pill(const Shell& shell,
                                                    std::pair<std::int32_t, std::int32_t> at,
                                                    double width, double height,
                                                    const windows::Monitor& monitor) {
  const auto pill = shell.window_rect(kPillLabel);
  if (!pill) return at;
  return windows::clear_of({at.first, at.second, windows::to_size(width * monitor.scale),
                            windows::to_size(height * monitor.scale)},
                           *pill, monitor.work, windows::to_position(8 * monitor.scale));
}

namespace pill {

// The test for an empty id is needed: without it, a model with an empty call_key would match a
// snapshot that has no id.
bool shows_call(const state::AppSnapshot& s, const PillModel& m) {
  return s.join.state == forms::JoinState::InCall && !s.me.id.empty() && s.me.id == m.call_key;
}

boost::asio::awaitable<tavro::support::Result<std::optional<std::string>, std::string>>
full_window_call(App& app, std::string instance) {
  // Gives the call key only while the Full surface is both recorded and wanted; the two can differ
  // until the next sync run. The lock ends with this coroutine, so the caller may start a long
  // action without blocking the window.
  auto g = co_await guard(app, instance);
  if (!g) co_return err(g.error());
  if (!g->same || g->state->model->policy != PillSurface::Full ||
      g->snapshot.share.surface_policy.pill != PillSurface::Full)
    co_return std::optional<std::string>{};
  co_return std::optional(g->state->model->call_key);
}

void set_window_error(App& app, const std::optional<std::string>& text) {
  set_error_entry(app, kPillErrorId, text);
}

// Brings the real window into line with the model: hidden, or sized, placed and shown. The caller
// must hold the controller lock. Without a model there is nothing to do and the answer is Ok.
boost::asio::awaitable<VoidResult> apply(App& app, State& s) {
  if (!s.model) co_return Ok{};
  // Copied because the closure runs on the main thread and must not read the shared model there.
  const PillModel m = *s.model;
  const auto snap = pill_snapshot(app);
  // An empty measured equals no policy, so an unmeasured page stays hidden. With Full recorded,
  // measured and ready, the window still hides if the snapshot already asks for Chip, because the
  // page has not yet measured that surface.
  const bool show = m.ready && m.policy != PillSurface::Hidden && m.measured == m.policy &&
                    shows_call(snap, m) && snap.share.surface_policy.pill == m.policy;
  if (system_locked(app)) co_return pill_fail(activation::kLockedText);
  // Stays 1 when no stored screen has the model's monitor id. The loop is bounded by both lengths
  // because each index is used in both vectors.
  double scale = 1;
  for (std::size_t i = 0; i < s.screens.size() && i < s.scales.size(); ++i)
    if (s.screens[i].id == m.monitor) scale = s.scales[i];
  auto done = co_await on_main<VoidResult>(app, [&app, m, show, scale]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr || !shell->has_window(kPillLabel)) return Ok{};
    auto hide = [&]() -> VoidResult {
      if (!shell->hide(kPillLabel)) return pill_fail(kPillShowFailed);
      return Ok{};
    };
    if (!show) return hide();
    // Size comes first, then position, then showing, so the window does not appear at an old place
    // or size. The size is passed as stored, while the position is multiplied by the scale: x =
    // 100 at 1.5 becomes 150.
    if (!shell->set_inner_size(kPillLabel, m.window.width, m.window.height))
      return pill_fail(kPillSizeFailed);
    // The app state may have moved on between the check above and this point on the main thread,
    // so call and surface are tested once more before the window can appear.
    const auto now = pill_snapshot(app);
    if (!shows_call(now, m) || now.share.surface_policy.pill != m.policy) return hide();
    if (!shell->set_outer_position(kPillLabel, windows::to_position(m.window.x * scale),
                                   windows::to_position(m.window.y * scale)))
      return pill_fail(kPillShowFailed);
    // A window already on screen is only moved and resized; this path also runs for each drag
    // step.
    if (!shell->is_visible(kPillLabel) && !shell->show_without_focus(kPillLabel))
      return pill_fail(kPillShowFailed);
    return Ok{};
  });
  co_return done ? *done : pill_fail(kWindowServiceEnded);
}

// One sync run, reporting its own outcome. The order matters: remove a window whose call is over,
// create one if a call needs it, adopt a changed surface, and only then apply.
boost::asio::awaitable<VoidResult> window_task(App& app) {
  // Remembered so that the outcome is reported only if the same id still holds at the end.
  // Otherwise the error entry is left for the run that handles the new one.
  const std::string start = pill_snapshot(app).me.id;
  // The steps sit in an inner coroutine so that each early return still reaches the reporting
  // below, and the lock is released before it. The closure lives until the awaiting expression is
  // finished, so its capture of app stays valid.
  auto result = co_await [&app]() -> boost::asio::awaitable<VoidResult> {
    auto s = app.managed().get<State>();
    if (!s) co_return pill_fail(kPillNotReady);
    auto lock = co_await s->controller.lock();
    auto snap = pill_snapshot(app);
    bool changed = false;
    if (s->model && !shows_call(snap, *s->model)) {
      // If the window will not go, the model is kept, and with it the record that the next run has
      // to try again.
      if (auto gone = co_await teardown(app); !gone) co_return gone;
      s->model.reset();
      s->screens.clear();
      s->scales.clear();
      s->page_failed = false;
      s->page_silent = false;
    }
    if (snap.join.state != forms::JoinState::InCall || snap.me.id.empty()) co_return Ok{};
    if (!s->model) {
      if (auto made = co_await create_window(app, *s); !made) co_return made;
      if (!s->model) co_return Ok{};  // the call changed meanwhile
      changed = true;
      // Creation took time, so the surface wanted now may not be the one the model was made with.
      snap = pill_snapshot(app);
    }
    PillModel& m = *s->model;
    const PillSurface requested = snap.share.surface_policy.pill;
    // The page must measure the new surface before it can be shown, so a new handshake starts with
    // its own watch, and an earlier silence report no longer counts.
    if (requested != m.policy) {
      changed = true;
      reset_handshake(m, requested);
      s->page_silent = false;
      watch_page(app, *s, m.instance);
    }
    // Only the Full surface is placed again here. On another surface the pending request waits in
    // the model.
    if (requested == PillSurface::Full && m.reanchor) {
      if (auto placed = windows::clamp_geometry(m, s->screens); !placed)
        co_return pill_fail(placed.error());
      changed = true;
    }
    // A run that finds nothing new leaves the window untouched.
    if (changed)
      if (auto shown = co_await apply(app, *s); !shown) co_return shown;
    // Reported until the call ends: a page that never loaded never gets ready.
    if (s->page_failed) co_return pill_fail(kPillPageFailed);
    // Returned on later runs too, since an Ok here would clear the error entry although the page
    // is still silent.
    if (s->page_silent && !m.ready) co_return pill_fail(kPillPageSilent);
    co_return Ok{};
  }();
  if (!result) diag_warn(st::sync_error, "call window synchronization failed");
  if (pill_snapshot(app).me.id == start)
    set_window_error(app, result ? std::nullopt : std::optional<std::string>(result.error()));
  co_return result;
}

// Describes how far the handshake has come, without changing anything. For a Full policy the stage
// goes from "waitingForSize" through "waitingForReady" to "handshakeComplete".
Diagnostics stage(App& app, const state::AppSnapshot& snapshot) {
  Diagnostics d{std::string(forms::name_of(snapshot.share.surface_policy.pill)), "unavailable",
                "unavailable"};
  auto s = app.managed().get<State>();
  if (!s) return d;
  // This is an ordinary function that cannot await, so a lock held by a running task gives
  // "controllerBusy" instead of a wait.
  auto lock = s->controller.try_lock();
  if (!lock) {
    d.stage = "controllerBusy";
    return d;
  }
  if (!s->model || !shows_call(snapshot, *s->model)) {
    d.stage = "noWindow";
    return d;
  }
  const PillModel& m = *s->model;
  d.frontend = m.frontend;
  // The snapshot already wants another surface than the model records; a sync run or a size report
  // has yet to take it over.
  if (snapshot.share.surface_policy.pill != m.policy)
    d.stage = "policyPending";
  else if (m.policy == PillSurface::Hidden)
    d.stage = "policyHidden";
  else if (m.measured == m.policy)
    d.stage = m.ready ? "handshakeComplete" : "waitingForReady";
  else
    d.stage = "waitingForSize";
  return d;
}

}  // namespace pill

// Must come before the first sync run or command, which otherwise fail with kPillNotReady.
void PillModule::register_state(App& app) {
  app.managed().manage(std::make_shared<pill::State>());
}

// The snapshot passed in is ignored: the task reads a current one once it has the lock, so a run
// that had to wait does not act on old data.
void PillModule::sync(App& app, const state::AppSnapshot&) {
  WindowTasks::of(app)->spawn(app, [&app]() -> boost::asio::awaitable<void> {
    // The task reports its own failure on the window and in the log.
    static_cast<void>(co_await pill::window_task(app));
  });
}

void PillModule::on_window_event(App& app, const WindowEvent& event) {
  if (event.label != kPillLabel) return;
  Shell* shell = app.shell();
  if (shell == nullptr) return;
  // A close request is refused by the window itself: it goes only with its call.
  if (event.kind == WindowEventKind::PageFailed) {
    WindowTasks::of(app)->spawn(app, [&app]() -> boost::asio::awaitable<void> {
      auto s = app.managed().get<pill::State>();
      if (!s) co_return;
      {
        auto lock = co_await s->controller.lock();
        // With no window on record the failure concerns nothing current and is dropped.
        if (!s->model) co_return;
        // Stays set until the window is torn down with its call, so later sync runs keep returning
        // the failure.
        s->page_failed = true;
      }
      diag_warn(st::sync_error, "call window page failed");
      pill::set_window_error(app, std::string(kPillPageFailed));
    });
  }
  // The page learns of focus loss and scale changes through DOM events; the result of running the
  // script is deliberately discarded.
  if (event.kind == WindowEventKind::Unfocused)
    (void)shell->run_script(kPillLabel, "window.dispatchEvent(new Event('qev-pill-outside'));");
  if (event.kind == WindowEventKind::ScaleChanged)
    (void)shell->run_script(kPillLabel,
                            "window.dispatchEvent(new Event('qev-pill-scale-changed'));");
}

// The handlers follow one pattern: arguments are read and refused at once, their values are copied
// into the task, and the call itself moves into answer_task, which takes over the reply.
void bind_pill_commands(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("pill_report_size", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto surface = commands::form_arg<PillSurface>(call, "surface");
    if (!surface) return call.reply.fail(surface.error());
    auto width = number_arg(call, "width");
    if (!width) return call.reply.fail(width.error());
    auto height = number_arg(call, "height");
    if (!height) return call.reply.fail(height.error());
    answer_task(app, std::move(call),
                [&app, id = instance.value(), surface = surface.value(), w = width.value(),
                 h = height.value()]() -> boost::asio::awaitable<VoidResult> {
                  auto g = co_await guard(app, id);
                  if (!g) co_return pill_fail(g.error());
                  if (!g->same) {
                    diag_info(st::size_stale, "call window size instance mismatch");
                    co_return Ok{};
                  }
                  // The page measured a surface that is no longer wanted. That is normal during a
                  // change, so it is answered with Ok.
                  if (surface != g->snapshot.share.surface_policy.pill) {
                    diag_info(st::size_policy_skipped, "call window size policy mismatch");
                    co_return Ok{};
                  }
                  if (!windows::is_valid_pill_size(w, h)) {
                    diag_warn(st::measure_error, "call window measurement failed");
                    co_return pill_fail(windows::kPillBadSize);
                  }
                  auto& s = *g->state;
                  if (auto valid = windows::validate_screen_layout(s.screens); !valid)
                    co_return pill_fail(valid.error());
                  PillModel& m = *s.model;
                  // The page can report before the sync run has taken over the new surface. With
                  // the model on Chip and both page and snapshot on Full, the model switches here,
                  // so the size is recorded against the right surface.
                  if (m.policy != surface) reset_handshake(m, surface);
                  if (surface == PillSurface::Full && m.reanchor)
                    if (auto placed = windows::clamp_geometry(m, s.screens); !placed)
                      co_return pill_fail(placed.error());
                  // Logged for the first size of a surface only; later size changes would
                  // otherwise fill the log.
                  if (m.measured != surface)
                    diag_info(st::size_accepted, "call window size accepted");
                  if (auto stored = windows::validate_size(m, w, h, s.screens); !stored)
                    co_return pill_fail(stored.error());
                  // Before the ready report this keeps the window hidden; afterwards it gives the
                  // visible window its new size.
                  co_return co_await pill::apply(app, s);
                });
  });

  dispatch.bind("pill_ready", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto surface = commands::form_arg<PillSurface>(call, "surface");
    if (!surface) return call.reply.fail(surface.error());
    answer_task(app, std::move(call),
                [&app, id = instance.value(),
                 surface = surface.value()]() -> boost::asio::awaitable<VoidResult> {
                  auto g = co_await guard(app, id);
                  if (!g) co_return pill_fail(g.error());
                  if (!g->same) co_return Ok{};
                  PillModel& m = *g->state->model;
                  // Ready counts only after a size for the same surface. A page that skips the
                  // size report is answered with Ok but stays hidden.
                  if (surface != m.policy || surface != g->snapshot.share.surface_policy.pill ||
                      m.measured != surface) {
                    diag_info(st::ready_skipped, "stale or unmeasured call window");
                    co_return Ok{};
                  }
                  // Set before apply, which tests it. It remains set if showing fails, so a later
                  // apply can try again.
                  m.ready = true;
                  auto shown = co_await pill::apply(app, *g->state);
                  if (!shown) {
                    diag_warn(st::ready_error, "call window presentation failed");
                    co_return shown;
                  }
                  diag_info(st::ready, "call window ready");
                  // A late page clears its report.
                  if (std::exchange(g->state->page_silent, false))
                    pill::set_window_error(app, std::nullopt);
                  co_return Ok{};
                });
  });

  dispatch.bind("pill_frontend_stage", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto stage = commands::arg<std::string>(call, "stage");
    if (!stage) return call.reply.fail(stage.error());
    // The stage is written to the log and shown in the diagnostics, so only these fixed words are
    // accepted, not free text from the page.
    static constexpr std::string_view kStages[] = {"started",     "snapshot",     "start_error",
                                                   "mounted",     "invalid_size", "import_error",
                                                   "render_error"};
    if (std::find(std::begin(kStages), std::end(kStages), *stage) == std::end(kStages))
      return call.reply.fail(commands::arg_error(call.name, "stage", "unknown variant"));
    answer_task(app, std::move(call),
                [&app, id = instance.value(),
                 stage = "frontend_" + stage.value()]() -> boost::asio::awaitable<VoidResult> {
                  auto g = co_await guard(app, id);
                  if (!g) co_return pill_fail(g.error());
                  if (!g->same) {
                    diag_info(st::frontend_stale, "call window frontend instance mismatch");
                    co_return Ok{};
                  }
                  // Kept for pill::stage, with the prefix: "mounted" is stored as
                  // "frontend_mounted".
                  g->state->model->frontend = stage;
                  QEV_DIAG(Info, log::diag::area::pill, log::diag::event::window, stage)
                      .msg("call window frontend milestone");
                  co_return Ok{};
                });
  });

  dispatch.bind("pill_drag", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto phase = commands::form_arg<forms::DragPhase>(call, "phase");
    if (!phase) return call.reply.fail(phase.error());
    auto dx = number_arg(call, "dx");
    if (!dx) return call.reply.fail(dx.error());
    auto dy = number_arg(call, "dy");
    if (!dy) return call.reply.fail(dy.error());
    answer_task(app, std::move(call),
                [&app, id = instance.value(), phase = phase.value(), dx = dx.value(),
                 dy = dy.value()]() -> boost::asio::awaitable<VoidResult> {
                  auto g = co_await guard(app, id);
                  if (!g) co_return pill_fail(g.error());
                  if (!g->same) co_return Ok{};
                  auto& s = *g->state;
                  PillModel& m = *s.model;
                  // Only the Full surface can be dragged; if the surface changed in the middle of
                  // a drag, the drag ends here without an error.
                  if (g->snapshot.share.surface_policy.pill != PillSurface::Full) {
                    m.dragging = false;
                    co_return Ok{};
                  }
                  switch (phase) {
                    case forms::DragPhase::Start:
                      // At the start dx and dy are the grab point inside the window: for a width
                      // of 300, 300 passes and 301 is refused. The finite test is needed because
                      // comparisons with NaN are false and would let it through.
                      if (!std::isfinite(dx) || !std::isfinite(dy) || dx < 0 || dy < 0 ||
                          dx > m.window.width || dy > m.window.height ||
                          m.policy != PillSurface::Full || !m.ready)
                        co_return pill_fail(kPillDragRefused);
                      m.dragging = true;
                      // Keeps the rectangle the window had at the start of the drag, apart from
                      // m.window, which apply uses for placing.
                      m.drag = m.window;
                      break;
                    case forms::DragPhase::Move:
                      if (auto moved = windows::apply_drag(m, dx, dy, s.screens); !moved)
                        co_return pill_fail(moved.error());
                      break;
                    case forms::DragPhase::End: {
                      auto placed = windows::finish_drag(m, s.screens);
                      if (!placed) co_return pill_fail(placed.error());
                      // An empty placement means there is nothing to save, and the handler goes
                      // straight on to apply.
                      if (placed.value()) {
                        auto store = app.managed().get<PillPlacementStore>();
                        if (!store) co_return pill_fail(kSettingsNotLoaded);
                        // Saved before the model takes it over, so after a failed save the model
                        // still holds the earlier placement.
                        if (auto saved = store->save(*placed.value()); !saved) co_return saved;
                        m.placement = *placed.value();
                      }
                      break;
                    }
                  }
                  co_return co_await pill::apply(app, s);
                });
  });

  // Takes no instance, as it also works without a window: the stored placement is reset, and apply
  // returns Ok when there is no model.
  dispatch.bind("pill_reset_position", [&app](commands::Call call) {
    answer_task(app, std::move(call), [&app]() -> boost::asio::awaitable<VoidResult> {
      auto s = app.managed().get<pill::State>();
      if (!s) co_return pill_fail(kPillNotReady);
      auto lock = co_await s->controller.lock();
      auto store = app.managed().get<PillPlacementStore>();
      if (!store) co_return pill_fail(kSettingsNotLoaded);
      const windows::PillPlacement fallback{};
      if (auto saved = store->save(fallback); !saved) co_return saved;
      const auto snap = pill_snapshot(app);
      if (s->model) {
        s->model->placement = fallback;
        // On a surface other than Full the request stays pending, and the next sync run or size
        // report for Full carries it out.
        s->model->reanchor = true;
        if (snap.share.surface_policy.pill == PillSurface::Full)
          if (auto placed = windows::clamp_geometry(*s->model, s->screens); !placed)
            co_return pill_fail(placed.error());
      }
      co_return co_await pill::apply(app, *s);
    });
  });

  dispatch.bind("pill_report_hit_area", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto rects = commands::form_arg<std::vector<forms::PillRect>>(call, "rects");
    if (!rects) return call.reply.fail(rects.error());
    std::vector<windows::PillShape> shapes;
    for (const auto& r : rects.value())
      shapes.push_back({r.x, r.y, r.width, r.height, r.radius, r.capsule});
    // Bad shapes are refused here, before a task is started or the lock is taken.
    if (auto valid = windows::validate_hit_area(shapes); !valid)
      return call.reply.fail(valid.error());
    answer_task(
        app, std::move(call),
        [&app, id = instance.value(), shapes]() -> boost::asio::awaitable<VoidResult> {
          auto g = co_await guard(app, id);
          if (!g) co_return pill_fail(g.error());
          if (!g->same) co_return Ok{};
          if (system_locked(app)) co_return pill_fail(activation::kLockedText);
          // Three outcomes need telling apart: no answer from the main thread, an empty optional
          // when the window is gone, and the shell's own result for the region.
          auto done = co_await on_main<std::optional<VoidResult>>(
              app, [&app, shapes]() -> std::optional<VoidResult> {
                Shell* shell = app.shell();
                if (shell == nullptr || !shell->has_window(kPillLabel)) return std::nullopt;
                // The scale is read from the monitor the window is on now, not from the stored
                // screens, and is 1.0 when no monitor is found.
                const double scale =
                    shell->monitor_of(kPillLabel) ? shell->monitor_of(kPillLabel)->scale : 1.0;
                std::vector<windows::PhysicalRect> region;
                for (const auto& shape : shapes)
                  for (const auto& r : windows::shape_rects(shape, scale)) region.push_back(r);
                return shell->set_region(kPillLabel, region);
              });
          if (!done) co_return pill_fail(kWindowServiceEnded);
          if (!*done) co_return pill_fail(kPillUnreachable);
          if (!**done) {
            // The shell's error text goes to the log only; the page gets the general message.
            diag_warn(st::hit_area_error, "call window input region failed", (*done)->error());
            co_return pill_fail(kPillHitAreaFailed);
          }
          co_return Ok{};
        });
  });

  dispatch.bind("pill_control", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto control = commands::form_arg<forms::PillControl>(call, "control");
    if (!control) return call.reply.fail(control.error());
    answer_task(app, std::move(call),
                [&app, id = instance.value(),
                 control = control.value()]() -> boost::asio::awaitable<VoidResult> {
                  auto g = co_await guard(app, id);
                  if (!g) co_return pill_fail(g.error());
                  if (!g->same) co_return Ok{};
                  const PillSurface p = g->snapshot.share.surface_policy.pill;
                  // A control is ignored while the window is hidden or the model has not caught up
                  // with the wanted surface, as the page may still show the old buttons.
                  if (p == PillSurface::Hidden || g->state->model->policy != p) co_return Ok{};
                  // On the Chip surface StopShare is the one control that acts; the others are
                  // answered with Ok and do nothing.
                  if (p == PillSurface::Chip && control != forms::PillControl::StopShare)
                    co_return Ok{};
                  auto actions = app.managed().get<PillCallActions>();
                  if (!actions) co_return pill_fail(kCallServiceNotReady);
                  // Held across the action: the controls run one after another with
                  // the window's own runs, which wait meanwhile.
                  co_return co_await awaited(
                      [actions, key = g->state->model->call_key, control](DoneResult done) {
                        actions->control(key, control, std::move(done));
                      });
                });
  });

  dispatch.bind("pill_contact", [&app](commands::Call call) {
    auto instance = commands::arg<std::string>(call, "instance");
    if (!instance) return call.reply.fail(instance.error());
    auto peer = commands::arg<std::string>(call, "peer");
    if (!peer) return call.reply.fail(peer.error());
    auto action = commands::form_arg<forms::ContactAction>(call, "action");
    if (!action) return call.reply.fail(action.error());
    answer_task(app, std::move(call),
                [&app, id = instance.value(), peer = peer.value(),
                 action = action.value()]() -> boost::asio::awaitable<VoidResult> {
                  // The contact action runs without the window's lock.
                  auto shown = co_await pill::full_window_call(app, id);
                  if (!shown) co_return pill_fail(shown.error());
                  if (!*shown) co_return Ok{};
                  // Copied out because the lock is already released: the call may end while the
                  // action runs, and the key still names the call it was meant for.
                  std::string key = std::move(**shown);
                  auto actions = app.managed().get<PillCallActions>();
                  if (!actions) co_return pill_fail(kCallServiceNotReady);
                  co_return co_await awaited([actions, key, peer, action](DoneResult done) {
                    actions->contact(key, peer, action, std::move(done));
                  });
                });
  });
}

}  // namespace qev::app::surface
