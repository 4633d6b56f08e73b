#pragma once
// Our small layer over the desktop shell (GTK 3 and WebKitGTK in the product,
// a fake in tests): windows with one web view each, events into their pages,
// calls out of them, the main thread and its event loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/commands/call.hpp"
#include "qev/app/windows/geometry_store.hpp"
#include "qev/app/windows/monitor.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::surface {

using VoidResult = tavro::support::Result<void, std::string>;

struct WindowSpec {
  std::string label;  // one of the seven window labels
  std::string title;
  std::string page;  // path of an embedded page, "/panel.html"
  int width = 400;
  int height = 600;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  // False: the window never takes the keyboard focus, not even when shown or clicked.
  bool focusable = true;
  // False: showing the window leaves the focus where it is (a click still gives it).
  bool focus_on_map = true;
  // False: the desktop's close request (the title bar's close, Alt+F4) is refused.
  bool closable = true;
  std::optional<std::uint32_t> background_rgb;  // 0xRRGGBB of the view
  // A see-through window and view: only what the page draws is visible.
  bool transparent = false;
  bool all_workspaces = false;
  // A pop-up of ours: whenever it lies outside the work area of its monitor
  // (a window manager or the toolkit put it elsewhere), it is moved back in.
  bool keep_on_screen = false;
  // A pop-over that goes when the user clicks elsewhere. A window manager
  // takes the focus away then; without one the window holds the pointer
  // while shown, and a click outside it counts as the focus leaving.
  bool popover = false;
  // The page in a web process of its own, which goes when the window does
  // (a share's picture holds hundreds of MiB). Every other window's page
  // runs in one process shared by them.
  bool own_web_process = false;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
};

enum class WindowEventKind : std::uint8_t {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Moved,
  Resized,
  PageFailed,  // the window's page could not be loaded
  ScaleChanged,
  FilesDropped,  // files let go over the window (a drag that only passed over it is no event)
};
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  std::vector<std::string> paths;  // FilesDropped: the local paths, in the drop's order
};

enum class RunEventKind : std::uint8_t {
  FirstPassDone,  // the event loop's first pass has ended
  ExitRequested,  // with `code`, or without one when the last window closed
  Exit,           // the event loop has ended
};
struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;
  bool prevent_exit = false;  // set by a handler of ExitRequested
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Window operations: main thread only.
  virtual VoidResult create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual VoidResult show(std::string_view label) = 0;
  virtual VoidResult hide(std::string_view label) = 0;
  virtual VoidResult close(std::string_view label) = 0;
  virtual VoidResult unminimize(std::string_view label) = 0;
  // Gives the window the keyboard focus (and raises it).
  virtual VoidResult focus(std::string_view label) = 0;
  // Shows the window on top without taking the focus; an error where the
  // desktop cannot do that (the caller falls back to a plain show).
  virtual VoidResult show_without_focus(std::string_view label) = 0;

  // Geometry, main thread only. Monitors in physical pixels, in the order the
  // display lists them; the default answers suit a shell without monitors.
  virtual std::vector<windows::Monitor> monitors() const { return {}; }
  virtual std::optional<windows::Monitor> monitor_of(std::string_view /*label*/) const {
    return std::nullopt;
  }
  // The mouse pointer's position in physical pixels; nothing when it cannot be read.
  virtual std::optional<windows::Point> pointer_position() const { return std::nullopt; }
  // The monitor that holds a point (physical pixels), if any.
  virtual std::optional<windows::Monitor> monitor_at(windows::Point /*point*/) const {
    return std::nullopt;
  }
  // The primary monitor, or the first one where the display names none.
  virtual std::optional<windows::Monitor> primary_monitor() const { return std::nullopt; }
  // The address the window's view was opened with (or navigated to last).
  virtual std::optional<std::string> page_address(std::string_view /*label*/) const {
    return std::nullopt;
  }
  virtual bool is_visible(std::string_view /*label*/) const { return false; }
  // A shown window's place on the screen with its frame (physical pixels);
  // nothing while it is hidden or gone.
  virtual std::optional<windows::PhysicalRect> window_rect(std::string_view /*label*/) const {
    return std::nullopt;
  }
  // Runs a script in the window's page (one of our own pages only).
  virtual VoidResult run_script(std::string_view label, const std::string& /*script*/) {
    return tavro::support::err("no page in " + std::string(label));
  }
  // The window's shape: drawn and clickable only inside these rectangles
  // (physical pixels, window coordinates); an English error text.
  virtual VoidResult set_region(std::string_view label,
                                const std::vector<windows::PhysicalRect>& /*rects*/) {
    return tavro::support::err("no window handle for " + std::string(label));
  }
  // A see-through window where the screen cannot blend it (no compositor, or
  // no visual with alpha): drawn, seen and clicked only inside these
  // rectangles (physical pixels, window coordinates), all of it before the
  // first call (a window shown with no visible part is never painted later);
  // where the screen blends, the whole window, its clear parts showing what
  // lies below. True when the screen blends it.
  virtual tavro::support::Result<bool, std::string> set_drawn_area(
      std::string_view label, const std::vector<windows::PhysicalRect>& /*rects*/) {
    return tavro::support::err("no window handle for " + std::string(label));
  }
  // Logical pixels.
  virtual VoidResult set_inner_size(std::string_view label, double /*width*/, double /*height*/) {
    return tavro::support::err("no geometry for " + std::string(label));
  }
  // Physical pixels.
  virtual VoidResult set_outer_position(std::string_view label, std::int32_t /*x*/,
                                        std::int32_t /*y*/) {
    return tavro::support::err("no geometry for " + std::string(label));
  }

  // Physical pixels.
  virtual VoidResult set_physical_size(std::string_view label, std::uint32_t /*width*/,
                                       std::uint32_t /*height*/) {
    return tavro::support::err("no geometry for " + std::string(label));
  }
  // True: the window takes no pointer input at all (an empty input shape),
  // clicks reach whatever lies below it; false: the whole window takes them.
  virtual VoidResult set_click_through(std::string_view label, bool /*through*/) {
    return tavro::support::err("no window handle for " + std::string(label));
  }
  // Follow false: the window stays above all others. Follow true: it lies
  // directly above the native window `target` (left alone when that window
  // is gone or the window lies there already).
  virtual VoidResult stack_above(std::string_view label, bool /*follow*/,
                                 std::optional<std::uint64_t> /*target*/) {
    return tavro::support::err("no window handle for " + std::string(label));
  }

  // The monitor under the pointer, else the primary one; nothing without either.
  virtual std::optional<windows::Monitor> pointer_monitor() const { return std::nullopt; }
  // The geometry store's view of one window, valid on the main thread while
  // the window exists; null when there is no such window.
  virtual std::unique_ptr<windows::GeometryWindow> geometry_window(std::string_view /*label*/) {
    return nullptr;
  }

  // Hands one event (its JSON text) to the page of every window that shows
  // one of our own pages. Main thread only.
  virtual VoidResult deliver_event(std::string_view name, const std::string& payload) = 0;

  // Runs `job` on the main thread, later, in the order of posting. Any thread.
  virtual void post_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  virtual void set_call_handler(std::function<void(commands::Call)> handler) = 0;
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;
  virtual void set_run_event_handler(std::function<void(RunEvent&)> handler) = 0;

  // Asks the loop to end; passes through the run-event handler, which may
  // prevent it. Any thread.
  virtual void request_exit(std::optional<int> code) = 0;
  // Runs the event loop until an exit goes through; gives its code.
  virtual int run() = 0;
};

}  // namespace qev::app::surface
