/*
 * Keeps the share window in step with the call: it opens for a share being viewed, hides while the
 * policy holds it back and closes when the share or the call ends. The module brings snapshots to
 * sync on the main thread, and sync stores the viewed share in Viewer to learn whether it changed
 * and the window should open. open can also be called on its own and checks the snapshot itself.
 */
#include "qev/app/surface/share_window.hpp"

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/window_front.hpp"
#include "qev/media/device_gate.hpp"

#include <algorithm>

namespace qev::app::surface::share_window {

namespace {

using tavro::support::err;
using tavro::support::Ok;

VoidResult fail(std::string_view text) {
  return err(std::string(text));
}

// A share counts only inside a call and with a known sharer; sharing oneself counts as well as
// viewing.
bool shared(const state::AppSnapshot& s) {
  return s.join.state == forms::JoinState::InCall && s.share.sharer &&
         (s.share.state == forms::ShareState::Sharing ||
          s.share.state == forms::ShareState::Viewing);
}

bool allowed(const state::AppSnapshot& s) {
  return shared(s) && s.share.surface_policy.hud == forms::HudPolicy::Allowed;
}

class ShareWindowModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "share_window"; }
  void register_state(App& app) override { app.managed().manage(std::make_shared<Viewer>()); }
  void sync(App& app, const state::AppSnapshot& snapshot) override {
    if (media::real_devices_disabled(app.env())) return;
    Shell* shell = app.shell();
    // Window work belongs to the main thread; snapshots reach it in order.
    if (shell && !shell->on_main_thread()) {
      // The snapshot is copied because the reference may be gone when the posted task runs.
      shell->post_main([&app, s = snapshot] { (void)share_window::sync(app, s); });
      return;
    }
    (void)share_window::sync(app, snapshot);
  }
  void on_window_event(App& app, const WindowEvent& e) override {
    if (e.label != kLabel) return;
    Shell* shell = app.shell();
    // Closed, the window goes with its web process (hundreds of MiB); the
    // next open builds it again. After the close request's own handling.
    if (e.kind == WindowEventKind::CloseRequested && shell) {
      (void)shell->hide(kLabel);
      shell->post_main([&app] {
        if (Shell* s = app.shell(); s && s->has_window(kLabel)) (void)s->close(kLabel);
      });
    }
    const bool resync = e.kind == WindowEventKind::Resized ||
                        e.kind == WindowEventKind::CloseRequested ||
                        e.kind == WindowEventKind::Focused || e.kind == WindowEventKind::Unfocused;
    if (!resync) return;
    if (auto st = app.managed().get<state::AppState>())
      (void)share_window::sync(app, st->snapshot());
  }
};

}  // namespace

WindowSpec window_spec() {
  WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.title = "Qev";
  spec.page = "/share.html";
  spec.width = 1100;
  spec.height = 720;
  spec.min_width = 600;
  spec.min_height = 400;
  spec.visible = false;
  spec.background_rgb = 0x161513;  // the dark theme
  spec.own_web_process = true;
  return spec;
}

VoidResult open(App& app, bool quiet) {
  auto st = app.managed().get<state::AppState>();
  const auto s = st ? st->snapshot() : state::AppSnapshot{};
  if (!shared(s)) return fail(kNothingShared);
  if (s.share.surface_policy.hud == forms::HudPolicy::Denied) return fail(kPauseFirst);
  Shell* shell = app.shell();
  if (!shell) return fail(kOpenFailed);
  if (!shell->has_window(kLabel)) {
    const auto spec = window_spec();
    if (!shell->create_window(spec)) return fail(kOpenFailed);
    // Centred on its monitor; a failure leaves it where the desktop puts it.
    if (auto m = shell->monitor_of(kLabel)) {
      // The spec is in unscaled units, the work area in scaled ones. On an area 1920 wide at x 0,
      // scale 1 gives (1920 - 1100) / 2 = 410; scale 2 gives -140, which max lifts to 0 so that
      // the top left corner stays in the work area.
      const double left = m->work.x + (m->work.width - spec.width * m->scale) / 2;
      const double top = m->work.y + (m->work.height - spec.height * m->scale) / 2;
      (void)shell->set_outer_position(kLabel,
                                      static_cast<std::int32_t>(std::max(left, double(m->work.x))),
                                      static_cast<std::int32_t>(std::max(top, double(m->work.y))));
    }
  }
  const auto placement = window_front::Placement::Cursor;
  // Quiet serves openings the user did not ask for, as from sync, which must not take the focus
  // from other work.
  const auto shown = quiet ? window_front::show_without_focus(app, kLabel, placement)
                           : window_front::bring_to_front(app, kLabel, placement);
  if (!shown) return fail(kShowFailed);
  return Ok{};
}

VoidResult sync(App& app, const state::AppSnapshot& s) {
  auto viewer = app.managed().get<Viewer>();
  if (!viewer) return Ok{};
  Shell* shell = app.shell();
  // Leaving the call closes the window and clears Viewer, so the next share viewed is compared
  // with an empty value.
  if (s.join.state != forms::JoinState::InCall) {
    if (shell && shell->has_window(kLabel)) (void)shell->close(kLabel);
    viewer->set(std::nullopt);
    return Ok{};
  }
  // The pair holds the share id too, so a second share by the same sharer differs from the first.
  // It stays empty while one shares oneself.
  Viewer::Value viewed;
  if (s.share.state == forms::ShareState::Viewing && s.share.sharer)
    viewed = std::pair{*s.share.sharer, s.share.id};
  const bool changed = viewer->set(std::move(viewed));
  if (!allowed(s)) {
    // A share that ended takes its window and web process along; one held
    // back for a pause is only hidden.
    if (shell && shell->has_window(kLabel))
      (void)(shared(s) ? shell->hide(kLabel) : shell->close(kLabel));
    return Ok{};
  }
  // Only a change opens the window, so one the user closed stays closed through further snapshots
  // of the same share. Sharing oneself does not open it from here.
  if (s.share.state == forms::ShareState::Viewing && changed) return open(app, true);
  return Ok{};
}

std::shared_ptr<SurfaceModule> make_module() {
  return std::make_shared<ShareWindowModule>();
}

}  // namespace qev::app::surface::share_window
