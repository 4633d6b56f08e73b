/*
 * Shows a small window when someone asks to control the screen this user is sharing. Each state
 * change spawns `task`, whose `reconcile` destroys the window of an outdated request and creates a
 * hidden one for the current request. The page then calls `control_toast_ready` with its height,
 * and `ready` sizes, places and shows the window. Both paths hold the mutex in `State` across
 * their waits, so they never interleave. Window work hops to the main thread, where the request is
 * read again because it may have changed meanwhile.
 */
#include "qev/app/surface/control_toast.hpp"

#include <cmath>

#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/app/surface/window_tasks.hpp"

namespace qev::app::surface {

namespace {

constexpr int kToastWidth = 324;  // logical pixels

using tavro::support::err;
using tavro::support::Ok;

VoidResult toast_fail(std::string_view text) {
  return err(std::string(text));
}

std::optional<ControlToastRequest> request_now(App& app) {
  auto st = app.managed().get<state::AppState>();
  return st ? current_control_request(st->snapshot()) : std::nullopt;
}

// Created hidden: the height here is only a start value, and `ready` replaces it with what the
// page measured before the window is shown.
WindowSpec toast_spec() {
  WindowSpec spec;
  spec.label = std::string(kToastLabel);
  spec.title = "Qev";
  spec.page = "/toast.html";
  spec.width = kToastWidth;
  spec.height = 148;
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.closable = false;
  spec.background_rgb = 0x161513;
  spec.keep_on_screen = true;
  return spec;
}

// Main thread: destroys the toast window, if any.
VoidResult destroy_window(Shell& shell) {
  // No window counts as success, so callers can use this to clear leftovers without asking first.
  if (!shell.has_window(kToastLabel)) return Ok{};
  (void)shell.hide(kToastLabel);
  if (!shell.close(kToastLabel)) return toast_fail(kToastCloseFailed);
  // The shell destroys a window at once: one still listed will not go.
  if (shell.has_window(kToastLabel)) return toast_fail(kToastCloseSlow);
  return Ok{};
}

boost::asio::awaitable<VoidResult> main_result(App& app, std::function<VoidResult()> fn) {
  auto done = co_await on_main<VoidResult>(app, std::move(fn));
  // An empty result means the job never ran, because the main loop or the application was ending;
  // it is turned into an ordinary error.
  co_return done ? *done : toast_fail(kWindowServiceEnded);
}

// The quit's way to close the toast.
class ToastCloser final : public ClosableWindow {
 public:
  explicit ToastCloser(App& app) : app_(app) {}
  void close(DoneResult done) override {
    Shell* shell = app_.shell();
    if (shell == nullptr) return done(Ok{});
    if (media::real_devices_disabled(app_.env())) return done(toast_fail(activation::kLockedText));
    shell->post_main([shell, done] { done(destroy_window(*shell)); });
  }

 private:
  App& app_;
};

void report(App& app, const VoidResult& result) {
  set_error_entry(app, kToastErrorId,
                  result ? std::nullopt : std::optional<std::string>(result.error()));
}

}  // namespace

// Gives the request to show, or nothing unless this user is in a call, is the one sharing, has an
// incoming control request and the surface policy permits the text.
std::optional<ControlToastRequest> current_control_request(const state::AppSnapshot& s) {
  const auto& share = s.share;
  if (s.join.state != forms::JoinState::InCall || share.state != forms::ShareState::Sharing ||
      !share.surface_policy.glimt_text || !share.sharer || *share.sharer != s.me.id ||
      !share.control.incoming || !share.id)
    return std::nullopt;
  // Call generation and share id are part of the value, so a request with the same number in a
  // later call or share compares as different and gets a new window.
  return ControlToastRequest{s.me.id,
                             s.call_generation,
                             *share.sharer,
                             share.control.incoming->peer_id,
                             share.control.incoming->request_id,
                             *share.id};
}

namespace control_toast {

// The caller must hold `st.mutex`: the state is changed before and after suspension points.
boost::asio::awaitable<VoidResult> reconcile(App& app, State& st) {
  const auto current = request_now(app);
  // Two empty requests do not match here but fall through both blocks below to the plain success.
  if (st.request && st.request == current) co_return Ok{};
  if (st.request) {
    auto old = std::exchange(st.request, std::nullopt);
    st.presented_height.reset();
    // The closer leaves the slot before the window is destroyed.
    if (auto slot = app.managed().get<ControlToastWindowSlot>()) slot->take();
    auto gone = co_await main_result(app, [&app]() -> VoidResult {
      Shell* shell = app.shell();
      return shell ? destroy_window(*shell) : Ok{};
    });
    if (!gone) {
      st.request = std::move(old);  // tried again at the next change
      co_return gone;
    }
  }
  // The old window is gone by now, so having no current request is the finished state.
  if (!current) co_return Ok{};
  if (media::real_devices_disabled(app.env())) co_return toast_fail(activation::kLockedText);
  auto opened = co_await main_result(app, [&app]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr) return toast_fail(kToastShowFailed);
    if (auto gone = destroy_window(*shell); !gone) return gone;  // a leftover goes first
    if (!shell->create_window(toast_spec())) return toast_fail(kToastShowFailed);
    return Ok{};
  });
  if (!opened) co_return opened;
  // Remembered only once the window exists, so a failed creation is tried again at the next
  // change.
  st.request = current;
  if (auto slot = app.managed().get<ControlToastWindowSlot>())
    slot->put(std::make_shared<ToastCloser>(app));
  co_return Ok{};
}

boost::asio::awaitable<void> task(App& app) {
  auto st = app.managed().get<State>();
  if (!st) {
    report(app, toast_fail(kToastNotReady));
    co_return;
  }
  // The result is carried out of the block so that the mutex is released before the error entry is
  // touched.
  VoidResult result = Ok{};
  {
    auto lock = co_await st->mutex.lock();
    result = co_await reconcile(app, *st);
  }
  if (!result)
    report(app, result);
  else if (!request_now(app))
    report(app, Ok{});  // the presentation reports for itself
}

boost::asio::awaitable<VoidResult> ready(App& app, ControlToastRequest request, double height) {
  // The range is checked before rounding: 600 is accepted and 600.2 is refused. Infinite and NaN
  // heights fail the first test.
  if (!std::isfinite(height) || height < 16 || height > 600) co_return toast_fail(kToastBadHeight);
  // Rounded up so the page is not cut off: 147.2 becomes 148.
  height = std::ceil(height);
  auto st = app.managed().get<State>();
  if (!st) co_return toast_fail(kToastNotReady);
  auto lock = co_await st->mutex.lock();
  // The page may call before the task for the latest change has had its turn, so the window is
  // brought in line first.
  if (auto reconciled = co_await reconcile(app, *st); !reconciled) co_return reconciled;
  // Nothing to do when the call is for another request, repeats the height already presented, or
  // comes after the request has ended. A new height for the same request goes on and resizes the
  // window.
  if (st->request != request || st->presented_height == height || request_now(app) != request)
    co_return Ok{};
  if (media::real_devices_disabled(app.env())) co_return toast_fail(activation::kLockedText);
  auto shown = co_await main_result(app, [&app, request, height]() -> VoidResult {
    Shell* shell = app.shell();
    if (shell == nullptr || !shell->has_window(kToastLabel)) return toast_fail(kToastWindowMissing);
    // For a request that went away on the hop: the window is hidden and that is a success, with
    // `failure` returned only if the hiding fails.
    const auto hide = [&](std::string_view failure) -> VoidResult {
      if (!shell->hide(kToastLabel)) return toast_fail(failure);
      return Ok{};
    };
    if (request_now(app) != request) return hide(kToastHideFailed);
    if (!shell->set_inner_size(kToastLabel, kToastWidth, height))
      return toast_fail(kToastResizeFailed);
    // A window already on screen is only resized and keeps its place. If the request ended during
    // the resize it is hidden instead.
    if (shell->is_visible(kToastLabel))
      return request_now(app) == request ? Ok{} : hide(kToastStaleHideFailed);
    // The monitor under the pointer is preferred, and the primary one serves when the pointer or
    // its monitor is unknown.
    std::optional<windows::Monitor> monitor;
    if (auto pointer = shell->pointer_position()) monitor = shell->monitor_at(*pointer);
    if (!monitor) monitor = shell->primary_monitor();
    if (!monitor) return toast_fail(kMonitorMissing);
    const auto& w = monitor->work;
    const double s = monitor->scale;
    // Right-aligned with a margin of 20, both scaled to the monitor. For a work area at 0,0 that
    // is 1920 wide at scale 1.5, x is 1920 - 344 * 1.5 = 1404 and y is 30.
    const double x = w.x + static_cast<double>(w.width) - (kToastWidth + 20) * s;
    const double y = w.y + 20 * s;
    // Never over the call window's controls, which the answer may need.
    const auto [px, py] = clear_of_pill(*shell, {windows::to_position(x), windows::to_position(y)},
                                        kToastWidth, height, *monitor);
    if (!shell->set_outer_position(kToastLabel, px, py)) return toast_fail(kToastPlaceFailed);
    if (request_now(app) != request) return hide(kToastStaleHideFailed);
    if (!shell->show_without_focus(kToastLabel)) return toast_fail(kToastShowFailed);
    return Ok{};
  });
  // A failure forgets the height, so the page can report the same one again without it being taken
  // as already presented.
  if (shown)
    st->presented_height = height;
  else
    st->presented_height.reset();
  report(app, shown);
  co_return shown;
}

}  // namespace control_toast

void ControlToastModule::register_state(App& app) {
  app.managed().manage(std::make_shared<control_toast::State>());
  app.managed().manage(std::make_shared<ControlToastWindowSlot>());
  // Makes the task gate now, so its teardown hook is in place before the first `sync` spawns
  // anything.
  WindowTasks::of(app);
}

void ControlToastModule::sync(App& app, const state::AppSnapshot&) {
  if (media::real_devices_disabled(app.env())) return;
  // The snapshot passed in is not used: the task may run later and reads the newest one itself.
  WindowTasks::of(app)->spawn(app, [&app] { return control_toast::task(app); });
}

void bind_control_toast_commands(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("control_toast_ready", [&app](commands::Call call) {
    ControlToastRequest r;
    // The first argument that is missing or of the wrong type answers the call and ends the
    // handler, so the task gets a complete request.
    for (auto [key, out] : {std::pair{"expectedCall", &r.call},
                            {"expectedCallGeneration", &r.call_generation},
                            {"expectedSharer", &r.sharer},
                            {"requester", &r.requester},
                            {"requestId", &r.request_id}}) {
      auto v = commands::arg<std::string>(call, key);
      if (!v) return call.reply.fail(v.error());
      *out = std::move(v).value();
    }
    auto share = commands::arg<std::uint32_t>(call, "expectedShare");
    if (!share) return call.reply.fail(share.error());
    r.share = share.value();
    // Taken as raw JSON so that whole and fractional numbers both pass, 148 as well as 147.5.
    auto height = commands::arg<nlohmann::json>(call, "height");
    if (!height) return call.reply.fail(height.error());
    if (!height->is_number())
      return call.reply.fail(commands::arg_error(call.name, "height", "expected f64"));
    answer_task(app, std::move(call),
                [&app, r, h = height->get<double>()] { return control_toast::ready(app, r, h); });
  });
}

}  // namespace qev::app::surface
