#pragma once
// The geometry store of the work window (the settings window): per monitor the
// outer size the user gave it, kept in `window-sizes.json`; placement centred
// on a monitor's work area at that size (the default size without one), never
// below the default size plus the frame nor above the work area; fitting other
// windows inside a work area.
// Runs on the toolkit's thread; the window is reached through `GeometryWindow`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qev/app/windows/monitor.hpp"

namespace qev::app::windows {

inline constexpr std::string_view kWindowSizesFile = "window-sizes.json";
inline constexpr std::string_view kGeometryTarget = "qev_app::window_geometry";
inline constexpr std::string_view kResizeFailed = "Die Fenstergröße konnte nicht angepasst werden.";

// One window as the store queries and moves it. Sizes and positions without
// "logical" in their name are physical pixels. A query gives nothing when it
// fails; the calls' failures are not reported (the store ignores them).
class GeometryWindow {
 public:
  virtual ~GeometryWindow() = default;
  virtual std::optional<bool> visible() const = 0;
  virtual std::optional<bool> minimized() const = 0;
  virtual std::optional<bool> maximized() const = 0;
  virtual std::optional<bool> fullscreen() const = 0;
  virtual std::optional<double> scale_factor() const = 0;
  virtual std::optional<LogicalSize> outer_size() const = 0;
  virtual std::optional<LogicalSize> inner_size() const = 0;
  virtual std::optional<Point> outer_position() const = 0;
  virtual std::optional<MonitorArea> current_monitor() const = 0;
  virtual void set_min_inner_size_logical(LogicalSize size) = 0;
  virtual void set_inner_size_logical(LogicalSize size) = 0;
  virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_outer_position(std::int32_t x, std::int32_t y) = 0;
  virtual void unmaximize() = 0;
};

struct Geometry {
  MonitorArea area;
  LogicalSize outer;  // logical
  double scale = 1.0;
};

struct GeometryTracker {
  struct Observed {
    Geometry base;
    LogicalSize latest;
    bool dirty = false;
  };
  struct Entry {
    MonitorArea area;
    LogicalSize outer;
  };
  enum class Phase : std::uint8_t { Idle, Settling };

  std::optional<Observed> observed;
  std::optional<Entry> expected;
  std::uint64_t generation = 0;
  std::map<std::string, Entry> pending;
  Phase phase = Phase::Idle;
  bool refresh = false;

  std::uint64_t expect(const MonitorArea& area, LogicalSize outer);
  void flush();
  void observe(const Geometry& g, bool resized);
};

enum class GeometryEvent : std::uint8_t {
  Resized,
  Moved,
  Focused,
  CloseRequested,
  ScaleChanged,
  Other
};

class WindowGeometry {
 public:
  using FolderResolver = std::function<std::optional<std::filesystem::path>()>;
  using PointerMonitor = std::function<std::optional<MonitorArea>()>;

  WindowGeometry(std::string label, LogicalSize default_size, FolderResolver folder,
                 PointerMonitor pointer);

  const std::string& label() const { return label_; }

  std::optional<Geometry> capture(const GeometryWindow& w) const;
  std::optional<MonitorArea> monitor_of(const GeometryWindow& w) const {
    return w.current_monitor();
  }

  // Centred on `target` (else the pointer's monitor, else the window's own).
  void place_work_window(GeometryWindow& w, const std::optional<MonitorArea>& target, bool force);
  // Keeps the window inside the area's work rectangle (margin 16 × scale).
  static void fit_on_monitor(GeometryWindow& w, const MonitorArea& area);
  // The placement of the windows other than the work window: a window that is
  // neither fullscreen nor maximized is kept inside the work area of the
  // monitor under the pointer.
  void place_near_pointer(GeometryWindow& w) const;
  // Writes changed sizes; false when the file could not be read or written
  // (logged; what was pending stays for the next save).
  bool save_work_size(GeometryWindow& w);
  void settle(GeometryWindow& w, std::uint64_t generation);
  void refresh_min_size(GeometryWindow& w);
  bool keeps_size(const MonitorArea& target, LogicalSize outer) const;

  // The work window's events; application exit and exit requests with a code
  // are `CloseRequested` for the store (a save).
  void on_event(GeometryWindow& w, GeometryEvent e);

  GeometryTracker tracker() const;
  void set_default_size(LogicalSize size);

 private:
  std::optional<std::filesystem::path> size_file() const;
  LogicalSize default_size() const;

  std::string label_;
  FolderResolver folder_;
  PointerMonitor pointer_;
  mutable std::mutex default_mutex_;
  LogicalSize default_size_;
  mutable std::mutex tracker_mutex_;
  GeometryTracker tracker_;
};

// The folder of the size file: `QEV_CONFIG_DIR` unchanged when set, else `config`.
std::optional<std::filesystem::path> geometry_folder(
    const std::optional<std::filesystem::path>& config);

bool is_normal_state(const GeometryWindow& w);
std::optional<LogicalSize> logical_outer_size(const GeometryWindow& w);
std::optional<LogicalSize> logical_inner_size(const GeometryWindow& w);

}  // namespace qev::app::windows
