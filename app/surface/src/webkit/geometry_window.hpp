#pragma once
#include <memory>

#include <gtk/gtk.h>

#include "qev/app/windows/geometry_store.hpp"

namespace qev::app::surface::webkit {

// A monitor in device pixels.
windows::Monitor monitor_record(GdkMonitor* m);
// Valid on the main thread while `window` exists.
std::unique_ptr<windows::GeometryWindow> geometry_window(GtkWindow* window);

}  // namespace qev::app::surface::webkit
