#pragma once
#include <memory>
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "qev/app/windows/geometry_store.hpp"

namespace qev::app::surface::webkit {

// A monitor in device pixels.
windows::Monitor monitor_record(GdkMonitor* m);
// RandR's monitors, empty without RandR 1.5 or off X11.
std::vector<windows::Monitor> randr_monitors(GdkDisplay* display);
// RandR's monitors, else GDK's.
std::vector<windows::Monitor> monitor_list(GdkDisplay* display);
// The monitor holding `point` (device pixels), none off every monitor.
std::optional<windows::Monitor> monitor_at(GdkDisplay* display, windows::Point point);
// The window system's window of `window`, made now if it has none yet;
// null when it cannot be.
GdkWindow* realized_gdk_window(GtkWindow* window);
// The monitor under the centre of `window`.
std::optional<windows::Monitor> window_monitor(GtkWindow* window);
// Valid on the main thread while `window` exists.
std::unique_ptr<windows::GeometryWindow> geometry_window(GtkWindow* window);

}  // namespace qev::app::surface::webkit
