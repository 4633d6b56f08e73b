#pragma once
// The annotation overlay's bookkeeping: the window of the share picked last
// (which the overlay follows), the newest snapshot waiting for the overlay's
// main-thread pass with its revisions, and the rules that say where the
// overlay lies (the share's region, only for the user's own share where the
// platform lets it cover the shared surface).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qev/app/surface/module.hpp"
#include "qev/app/surface/snapshot.hpp"
#include "qev/app/windows/monitor.hpp"

namespace qev::app::commands {
class Dispatch;
}

namespace qev::app::surface::overlay {

inline constexpr std::string_view kUnavailable = "Das Zeichenoverlay ist nicht verfügbar.";
inline constexpr std::string_view kSyncFailed =
    "Das Zeichenoverlay konnte nicht aktualisiert werden.";

// The window id of the share source picked last, when it was a window.
class SharedWindow {
 public:
  void set(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mu_);
    window_ = window;
  }
  std::optional<std::uint64_t> get() const {
    std::lock_guard lock(mu_);
    return window_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::uint64_t> window_;
};

// The newest snapshot recorded for the overlay, and the revisions around it:
// at most one pass is scheduled; an older snapshot never replaces a newer one.
class Revision {
 public:
  // Records `snapshot`; true when the caller must schedule a pass (none was).
  bool record(const state::AppSnapshot& snapshot);
  // The pass takes the newest snapshot, or ends (nothing scheduled then).
  std::optional<state::AppSnapshot> take();
  // The pass applied `revision`.
  void applied(std::uint64_t revision);
  // A newer snapshot waits than `revision`.
  bool superseded(std::uint64_t revision) const;
  // Scheduling the pass failed: scheduled stays only while a snapshot waits.
  bool unschedule();
  bool scheduled() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::uint64_t> pending_, applied_;
  std::optional<state::AppSnapshot> slot_;
  bool scheduled_ = false;
};

struct Target {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Target&) const = default;
};

// Where the overlay lies, or nowhere: the region of the user's own running
// share, whose surface the platform lets it cover (on Linux an X11 window
// share, or a monitor share that keeps the application's windows out, as
// the overlay is one of them), with the heads-up display allowed.
std::optional<Target> overlay_target(const state::AppSnapshot& s, bool enable);

// "window:" and a decimal id (an optional "+"), then optionally ":" and more.
std::optional<std::uint64_t> parse_window_source_id(std::string_view id);

// Each side to the nearest whole number (halves away from zero), saturated to u32.
std::pair<std::uint32_t, std::uint32_t> overlay_size(double width, double height);
// A position to the nearest whole number, clamped to the signed 32-bit range.
std::int32_t overlay_position(double v);

// What the overlay page draws, as the page reports it: at most this many
// rectangles of logical pixels, each side within 0 to 65536 (a screen that
// cannot blend gets the marks' own pixels: a stroke across the screen takes
// a rectangle per row).
inline constexpr std::size_t kMaxDrawnRects = 4096;
// The rectangles of `rects` (the command's JSON argument) in physical pixels
// at `scale`, each grown to whole pixels; nothing when the argument breaks
// the bounds above.
std::optional<std::vector<windows::PhysicalRect>> drawn_area(const nlohmann::json& rects,
                                                             double scale);
// `overlay_report_shape` (rects): where the overlay page draws, so that a
// screen without blending shows the overlay only there (Shell::set_drawn_area);
// answers {"blends": whether the screen blends it}.
void bind_overlay_command(App& app, commands::Dispatch& dispatch);

inline constexpr std::string_view kLabel = "overlay";
inline constexpr std::chrono::milliseconds kKeeperPeriod{200};
WindowSpec window_spec();

// Brings the "overlay" window in line with one snapshot (main thread): built,
// flagged, moved, sized, shown and stacked while the snapshot wants it,
// destroyed when it does not; a newer waiting snapshot cuts the work short.
// An error is one of the German texts above.
VoidResult apply(App& app, const state::AppSnapshot& s);
// The overlay's pass on the main thread: applies waiting snapshots, newest
// only, until none is left; failures are logged.
void sync_window(App& app);
// The stacking update: above everything, or directly above the shared window.
void restack(App& app);

// While active (the overlay window exists), every period, on its own
// thread, posts a stacking update to the main thread, so that the overlay
// stays directly above the window it follows when other windows are raised;
// idle it sleeps until activated. Stopped and joined when dropped.
class Keeper {
 public:
  Keeper(App& app, std::chrono::milliseconds period);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // The overlay's pass says whether its window exists.
  void set_active(bool active);
  bool active() const;
  // Stops and joins the thread; later calls do nothing.
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool active_ = false;
  std::thread thread_;
};

std::shared_ptr<SurfaceModule> make_module();

}  // namespace qev::app::surface::overlay
