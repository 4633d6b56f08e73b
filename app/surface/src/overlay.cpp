/*
 * Keeps a transparent, undecorated window over the region the user is sharing, so that the page in
 * it can draw there. Snapshots enter through the module's sync, which stores the newest in
 * Revision and posts a main-thread run; sync_window then empties that slot through apply, which
 * creates, places or closes the window. Between its steps apply asks Revision whether a newer
 * snapshot has come and gives up early if so. While the window exists, Keeper's thread posts
 * restack at a fixed period to renew the stacking order. Revision and Keeper guard their state
 * with a mutex, and the window work is posted to the main thread.
 */
#include "qev/app/surface/overlay.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/log/log.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::surface::overlay {

namespace {

constexpr std::string_view kTarget = "qev_app::surface::overlay";

using tavro::support::err;
using tavro::support::Ok;

VoidResult failed() {
  return err(std::string(kSyncFailed));
}

class OverlayModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "overlay"; }
  void register_state(App& app) override {
    app.managed().manage(std::make_shared<SharedWindow>());
    app.managed().manage(std::make_shared<Revision>());
  }
  VoidResult setup(App& app) override {
    // With real devices disabled no Keeper is registered, so sync_window has to cope with a null
    // one.
    if (media::real_devices_disabled(app.env())) return Ok{};
    auto keeper = std::make_shared<Keeper>(app, kKeeperPeriod);
    app.managed().manage(keeper);
    // Stopped while the shell it posts to still exists.
    app.on_teardown([weak = std::weak_ptr<Keeper>(keeper)] {
      if (auto k = weak.lock()) k->stop();
    });
    return Ok{};
  }
  void sync(App& app, const state::AppSnapshot& snapshot) override {
    if (media::real_devices_disabled(app.env())) return;
    auto revision = app.managed().get<Revision>();
    Shell* shell = app.shell();
    // record answers true only when a new main-thread run has to be posted. False means the
    // snapshot is out of date, or that a run already scheduled will find it in the slot, so a
    // burst of snapshots shares one run.
    if (!revision || !revision->record(snapshot)) return;
    if (!shell) {
      revision->unschedule();
      QEV_WARN(kTarget).text("error", kSyncFailed).msg("Annotation overlay could not sync");
      return;
    }
    shell->post_main([&app] { sync_window(app); });
  }
};

}  // namespace

WindowSpec window_spec() {
  WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.title = "Qev";
  spec.page = "/overlay.html";
  // Only a starting size: apply sets the shared region's size before it shows the window, which is
  // also why the window is created invisible.
  spec.width = 480;
  spec.height = 80;
  spec.visible = false;
  spec.decorated = false;
  spec.resizable = false;
  spec.focusable = false;
  spec.skip_taskbar = true;
  spec.transparent = true;
  spec.all_workspaces = true;
  // Drawn without acceleration, it keeps a process of its own: in the one
  // the other pages share, the sharer's call window never saw its share start.
  spec.own_web_process = true;
  return spec;
}

// Rounds to whole pixels and clamps before the cast, because casting an out-of-range double to an
// integer is undefined. NaN gives 0, -2.5 gives -3 (std::round goes away from zero), and 1e12
// gives 2147483647.
std::int32_t overlay_position(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

void restack(App& app) {
  Shell* shell = app.shell();
  auto shared = app.managed().get<SharedWindow>();
  if (!shell || !shared || !shell->has_window(kLabel)) return;
  const auto target = shared->get();
  // A window share is followed; any other share keeps the overlay on top.
  (void)shell->stack_above(kLabel, target.has_value(), target);
}

// Brings the window in line with one snapshot. Ok also covers the case where a newer snapshot made
// this one pointless; a failure leaves the revision unapplied, so the same revision can be
// recorded and tried again.
VoidResult apply(App& app, const state::AppSnapshot& s) {
  Shell* shell = app.shell();
  auto revision = app.managed().get<Revision>();
  if (!shell || !revision) return failed();
  const auto target = overlay_target(s, true);
  // Asked before the window is touched: the newer snapshot is already in the slot and sync_window
  // takes it next, so acting on this one would only make the overlay flicker through an old state.
  if (revision->superseded(s.revision)) return Ok{};
  if (!target) {
    if (shell->has_window(kLabel) && !shell->close(kLabel)) return failed();
    return Ok{};
  }
  if (!shell->has_window(kLabel) && !shell->create_window(window_spec())) return failed();
  if (revision->superseded(s.revision)) return Ok{};
  // The overlay takes the mouse only while the user draws with the pen; one
  // that might catch it against that never stays visible.
  if (!shell->set_click_through(kLabel, s.share.marks != forms::ShareMarks::Pen)) {
    (void)shell->hide(kLabel);
    return failed();
  }
  if (revision->superseded(s.revision)) return Ok{};
  const auto [width, height] = overlay_size(target->width, target->height);
  // Position and size are set before show, so a newly created overlay does not appear at its
  // starting size or in the wrong place.
  if (!shell->set_outer_position(kLabel, overlay_position(target->x),
                                 overlay_position(target->y)) ||
      !shell->set_physical_size(kLabel, width, height))
    return failed();
  (void)shell->show(kLabel);
  restack(app);
  return Ok{};
}

// Turns the page's rectangles into physical pixels. One malformed entry rejects the whole list,
// while an empty array is valid and yields an empty area.
std::optional<std::vector<windows::PhysicalRect>> drawn_area(const nlohmann::json& rects,
                                                             double scale) {
  if (!rects.is_array() || rects.size() > kMaxDrawnRects) return std::nullopt;
  // An unusable scale falls back to 1 instead of failing, since the rectangles themselves may
  // still be good.
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  std::vector<windows::PhysicalRect> out;
  out.reserve(rects.size());
  for (const auto& r : rects) {
    double v[4] = {0, 0, 0, 0};
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      if (!r.is_object() || !r.contains(keys[i]) || !r[keys[i]].is_number()) return std::nullopt;
      v[i] = r[keys[i]].get<double>();
      if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 65536) return std::nullopt;
    }
    // Edges are rounded outwards so that no partly covered pixel is lost. With x 10.5, width 3 and
    // scale 1.5 the edges 15.75 and 20.25 become 15 and 21, a width of 6.
    const double left = std::floor(v[0] * scale);
    const double top = std::floor(v[1] * scale);
    const double right = std::ceil((v[0] + v[2]) * scale);
    const double bottom = std::ceil((v[1] + v[3]) * scale);
    // Drops rectangles without area, such as x 10 and width 0 at scale 1. With x 10.5 and width 0
    // the outward rounding still leaves one pixel column, which is kept.
    if (right <= left || bottom <= top) continue;
    out.push_back({static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                   static_cast<std::uint32_t>(right - left),
                   static_cast<std::uint32_t>(bottom - top)});
  }
  return out;
}

void bind_overlay_command(App& app, commands::Dispatch& dispatch) {
  dispatch.bind("overlay_report_shape", [&app](commands::Call call) {
    auto rects = commands::arg<nlohmann::json>(call, "rects");
    if (!rects) return call.reply.fail(rects.error());
    // A trial run at scale 1, whose result is discarded: it turns bad input away with a precise
    // message before anything is posted. The real conversion has to wait for the main thread,
    // where the monitor's scale is read.
    if (!drawn_area(*rects, 1))
      return call.reply.fail(commands::arg_error(
          "overlay_report_shape", "rects",
          "expected at most 4096 rectangles of x, y, width, height from 0 to 65536"));
    if (app.shell() == nullptr) return call.reply.fail(std::string(kUnavailable));
    // Answers whether the screen blends the overlay (the page then needs no
    // picture of its own under the pen).
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    app.shell()->post_main([&app, reply, rects = std::move(*rects)] {
      Shell* shell = app.shell();
      // The page of an overlay already gone has nothing to shape.
      if (shell == nullptr || !shell->has_window(kLabel)) return reply->ok({{"blends", true}});
      const auto monitor = shell->monitor_of(kLabel);
      const auto area = drawn_area(rects, monitor ? monitor->scale : 1.0);
      if (!area) return reply->fail(std::string(kSyncFailed));
      auto blends = shell->set_drawn_area(kLabel, *area);
      if (!blends) return reply->fail(std::string(kSyncFailed));
      reply->ok({{"blends", *blends}});
    });
  });
}

// Runs on the main thread and goes on until take finds nothing more, so snapshots recorded during
// an apply are handled in the same run.
void sync_window(App& app) {
  auto revision = app.managed().get<Revision>();
  if (!revision) return;
  while (auto s = revision->take()) {
    if (auto done = apply(app, *s); !done) {
      QEV_WARN(kTarget).text("error", done.error()).msg("Annotation overlay could not sync");
      continue;  // not applied: a waiting snapshot is still taken
    }
    revision->applied(s->revision);
  }
  // Nothing to keep in place while there is no overlay.
  if (auto keeper = app.managed().get<Keeper>()) {
    Shell* shell = app.shell();
    // Set after the loop, when it is settled whether the window exists; otherwise the keeper's
    // thread would wake each period for nothing.
    keeper->set_active(shell && shell->has_window(kLabel));
  }
}

Keeper::Keeper(App& app, std::chrono::milliseconds period) {
  // Started in the constructor's body, when the mutex, the condition and the flags already exist.
  // The thread uses app by reference, so it must be stopped before app goes.
  thread_ = std::thread([this, &app, period] {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || active_; });
      if (stop_) return;
      // True means stopped or deactivated during the wait, and the loop starts over to find out
      // which. Only a full period spent active reaches the post below.
      if (wake_.wait_for(lock, period, [this] { return stop_ || !active_; })) continue;
      // Released while posting, so that set_active or stop on another thread need not wait for the
      // shell.
      lock.unlock();
      if (Shell* shell = app.shell()) shell->post_main([&app] { restack(app); });
      lock.lock();
    }
  });
}

void Keeper::set_active(bool active) {
  {
    std::lock_guard lock(mu_);
    if (active_ == active) return;
    active_ = active;
  }
  wake_.notify_all();
}

bool Keeper::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

Keeper::~Keeper() {
  stop();
}

void Keeper::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joining its own thread would wait forever, so a stop from there only sets the flag. After a
  // completed join the thread is no longer joinable, which lets the destructor call stop again.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<SurfaceModule> make_module() {
  return std::make_shared<OverlayModule>();
}

// Stores the snapshot as the next to apply, replacing one that still waits. The caller must post a
// run when this returns true, because scheduled_ then stays set until take finds the slot empty.
bool Revision::record(const state::AppSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  const std::uint64_t r = snapshot.revision;
  // With 5 applied and 7 pending, 5 and 6 are refused, but 7 is accepted again, which allows a
  // retry after a failed apply.
  if ((applied_ && *applied_ >= r) || (pending_ && r < *pending_)) return false;
  pending_ = r;
  slot_ = snapshot;
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::optional<state::AppSnapshot> Revision::take() {
  std::lock_guard lock(mu_);
  // The flag is cleared under the same lock that finds nothing to do. A record just before is seen
  // here, and one just after gets true and posts a new run, so no snapshot is stranded between the
  // two.
  if (!slot_ || (applied_ && *applied_ >= slot_->revision)) {
    slot_.reset();
    scheduled_ = false;
    return std::nullopt;
  }
  return std::exchange(slot_, std::nullopt);
}

void Revision::applied(std::uint64_t revision) {
  std::lock_guard lock(mu_);
  // The maximum keeps the mark from moving backwards if an older revision is reported late.
  applied_ = applied_ ? std::max(*applied_, revision) : revision;
}

bool Revision::superseded(std::uint64_t revision) const {
  std::lock_guard lock(mu_);
  return pending_ && revision < *pending_;
}

bool Revision::unschedule() {
  std::lock_guard lock(mu_);
  scheduled_ = slot_.has_value();
  return scheduled_;
}

bool Revision::scheduled() const {
  std::lock_guard lock(mu_);
  return scheduled_;
}

// Decides whether an overlay may exist and where. It needs a region of finite, positive size, a
// running share that belongs to this user, a joined call and a policy that does not deny the HUD.
std::optional<Target> overlay_target(const state::AppSnapshot& s, bool enable) {
  const auto& sh = s.share;
  if (!enable || !sh.region) return std::nullopt;
  const bool window = sh.surface == forms::SurfaceKind::Window;
  // Stays false for any system or session not accepted below. A window share passes without
  // further proof; another kind of share needs verified exclusion.
  bool allowed = false;
  switch (s.shell.os) {
    case core::Os::Windows:
      allowed = window || sh.exclusion_verified;
      break;
    case core::Os::Macos:
      allowed = s.shell.session == forms::Session::Macos && (window || sh.exclusion_verified);
      break;
    case core::Os::Linux:
      // A monitor share keeps the application's own windows out, the overlay among them.
      allowed = s.shell.session == forms::Session::X11 && (window || sh.exclusion_verified);
      break;
  }
  const auto& r = *sh.region;
  if (!allowed || s.join.state != forms::JoinState::InCall ||
      sh.state != forms::ShareState::Sharing || !sh.sharer || *sh.sharer != s.me.id ||
      !std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height) || sh.surface_policy.hud == forms::HudPolicy::Denied ||
      r.width <= 0 || r.height <= 0)
    return std::nullopt;
  return Target{r.x, r.y, r.width, r.height};
}

// Reads the number between the prefix and the next colon: "window:42:0" and "window:+42" both give
// 42.
std::optional<std::uint64_t> parse_window_source_id(std::string_view id) {
  constexpr std::string_view kPrefix = "window:";
  if (id.size() <= 6 || !id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  digits = digits.substr(0, digits.find(':'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Checked after the single optional plus is removed, so "window:+" and "window:++4" are refused.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // end check rejects it. A number too large for 64 bits is reported through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::pair<std::uint32_t, std::uint32_t> overlay_size(double width, double height) {
  const auto side = [](double v) -> std::uint32_t {
    // Written as a negation so that NaN fails it too and becomes 0, along with zero and negative
    // sides.
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

}  // namespace qev::app::surface::overlay
