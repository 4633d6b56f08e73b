// The geometry store's view of a GTK window. GDK speaks application pixels
// (device pixels divided by the integer scale); the store wants device pixels
// for positions and outer sizes.
#include "geometry_window.hpp"

#include <algorithm>
#include <utility>

namespace qev::app::surface::webkit {

namespace {

class GtkGeometryWindow final : public windows::GeometryWindow {
 public:
  explicit GtkGeometryWindow(GtkWindow* window) : window_(window) {
    gtk_widget_realize(GTK_WIDGET(window_));
  }

  std::optional<bool> visible() const override {
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  }
  std::optional<bool> minimized() const override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
  std::optional<bool> maximized() const override {
    return gtk_window_is_maximized(window_) != FALSE;
  }
  std::optional<bool> fullscreen() const override { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }
  std::optional<double> scale_factor() const override { return scale(); }

  std::optional<windows::LogicalSize> outer_size() const override {
    GdkRectangle frame{};
    if (!frame_extents(frame)) return std::nullopt;
    return windows::LogicalSize{double(frame.width) * scale(), double(frame.height) * scale()};
  }
  std::optional<windows::LogicalSize> inner_size() const override {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window_, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return windows::LogicalSize{double(w) * scale(), double(h) * scale()};
  }
  std::optional<windows::Point> outer_position() const override {
    GdkRectangle frame{};
    if (!frame_extents(frame)) return std::nullopt;
    return windows::Point{double(frame.x) * scale(), double(frame.y) * scale()};
  }
  std::optional<windows::MonitorArea> current_monitor() const override {
    auto m = window_monitor(window_);
    if (!m) return std::nullopt;
    return windows::monitor_area(*m);
  }

  void set_min_inner_size_logical(windows::LogicalSize size) override {
    GdkGeometry hints{};
    hints.min_width = std::max(1, int(windows::to_size(size.width) & 0x7fff));
    hints.min_height = std::max(1, int(windows::to_size(size.height) & 0x7fff));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  void set_inner_size_logical(windows::LogicalSize size) override {
    resize(windows::to_size(size.width), windows::to_size(size.height));
  }
  void set_inner_size(std::uint32_t width, std::uint32_t height) override {
    const auto s = static_cast<std::uint32_t>(scale());
    resize(width / s, height / s);
  }
  void set_outer_position(std::int32_t x, std::int32_t y) override {
    const auto s = static_cast<std::int32_t>(scale());
    gtk_window_move(window_, x / s, y / s);
  }
  void unmaximize() override { gtk_window_unmaximize(window_); }

 private:
  double scale() const {
    return double(std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1));
  }
  std::optional<bool> has_state(GdkWindowState flag) const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return std::nullopt;
    return (gdk_window_get_state(gdk) & flag) != 0;
  }
  // The frame as the window manager drew it. Unmapped, a window has none:
  // then the window with the frame a decorated window had when last seen, or
  // a size given for the outer one would come back bigger by the frame at
  // every opening.
  bool frame_extents(GdkRectangle& out) const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return false;
    const bool decorated = gtk_window_get_decorated(window_) != FALSE;
    if (gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      gdk_window_get_frame_extents(gdk, &out);
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      if (decorated && w > 0 && h > 0 && out.width >= w && out.height >= h)
        last_frame() = {out.width - w, out.height - h};
    } else {
      gtk_window_get_position(window_, &out.x, &out.y);
      gtk_window_get_size(window_, &out.width, &out.height);
      if (decorated) {
        out.width += last_frame().first;
        out.height += last_frame().second;
      }
    }
    return out.width > 0 && out.height > 0;
  }
  // What the window manager adds to a decorated window, width and height.
  static std::pair<int, int>& last_frame() {
    static std::pair<int, int> frame{0, 0};  // main thread only, as all of GTK
    return frame;
  }
  void resize(std::uint32_t w, std::uint32_t h) {
    gtk_window_resize(window_, int(std::clamp<std::uint32_t>(w, 1, 1 << 15)),
                      int(std::clamp<std::uint32_t>(h, 1, 1 << 15)));
  }

  GtkWindow* window_;
};

}  // namespace

windows::Monitor monitor_record(GdkMonitor* m) {
  const int scale = std::max(gdk_monitor_get_scale_factor(m), 1);
  GdkRectangle full{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(m, &full);
  gdk_monitor_get_workarea(m, &work);
  // GDK answers in application pixels; the window rules want device pixels.
  auto physical = [scale](const GdkRectangle& r) {
    return windows::PhysicalRect{r.x * scale, r.y * scale,
                                 static_cast<std::uint32_t>(std::max(r.width, 0) * scale),
                                 static_cast<std::uint32_t>(std::max(r.height, 0) * scale)};
  };
  windows::Monitor out;
  if (const char* model = gdk_monitor_get_model(m); model != nullptr && *model != '\0')
    out.name = model;
  out.full = physical(full);
  out.work = physical(work);
  out.scale = scale;
  return out;
}

std::unique_ptr<windows::GeometryWindow> geometry_window(GtkWindow* window) {
  return std::make_unique<GtkGeometryWindow>(window);
}

}  // namespace qev::app::surface::webkit
