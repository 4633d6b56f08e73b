// The shell over GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on
// the main thread; other threads reach it through post_main.
#include "qev/app/surface/webkit_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "geometry_window.hpp"
#include "qev/app/commands/table.hpp"
#include "webkit_calls.hpp"

namespace qev::app::surface {

using tavro::support::err;
using tavro::support::Ok;

namespace {

VoidResult no_window(std::string_view label) {
  return err("no window " + std::string(label));
}

// Takes over the heap-allocated function that post_main queued and frees it once it has run.
// Returning G_SOURCE_REMOVE makes the source fire once; a second run would touch freed memory.
gboolean run_job(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

// Answers one request for the page scheme. Anything but a GET with a path, and any path the page
// source does not know, ends in the same "no such page" error. A found page goes out with its
// content type and the two policy headers.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // Points at Impl::pages, registered in create(). Impl lives on the heap, so the address stays
  // the same when its unique_ptr moves into the shell.
  const auto& pages = *static_cast<PageSource*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Page> page;
  if (method != nullptr && std::string_view(method) == "GET" && path != nullptr) page = pages(path);
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    // The request does not take the error over, so it is freed here.
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      page->bytes.data(), static_cast<gssize>(page->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Permissions-Policy",
                              std::string(kPermissionsPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  // The response takes ownership of the headers, which is why the clean-up below releases the
  // response and the stream but not them.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// State behind the shell. It is built before the shell object itself, so create() fills in `owner`
// afterwards, and the window hooks reach it through the shell's `impl_`.
struct WebkitShell::Impl {
  PageSource pages;
  // One reference held by the shell, released in the destructor after the windows are gone.
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  // std::less<> lets find() look up a string_view without building a string. The map owns the
  // windows, so erasing an entry frees the Window and leaves pointers from find() dangling.
  std::map<std::string, std::unique_ptr<webkit::Window>, std::less<>> windows;
  std::function<void(commands::Call)> call_handler;
  std::function<void(const WindowEvent&)> window_handler;
  std::function<void(RunEvent&)> run_handler;
  // Null until the first run(); later runs use the same loop again.
  GMainLoop* loop = nullptr;
  // Empty until an exit request is accepted. The first accepted code stays until run() returns and
  // clears it.
  std::optional<int> exit_code;
  WebkitShell* owner = nullptr;
  // Jobs still queued when the shell goes away are dropped, not run.
  const std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Returns a borrowed pointer, or null for an unknown label. The methods that take a label look
  // it up here on each call instead of keeping a Window pointer.
  webkit::Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  void window_event(const std::string& label, WindowEventKind kind,
                    std::vector<std::string> paths = {}) {
    if (window_handler) window_handler(WindowEvent{label, kind, std::move(paths)});
  }
  // By value: the label may be the erased window's own.
  void destroyed(std::string label) {
    // Erased before the event goes out, so a handler that asks has_window() gets false and may
    // open a new window under the same label. As the empty check comes after the handler, such a
    // new window also keeps the exit request from being made.
    windows.erase(label);
    window_event(label, WindowEventKind::Destroyed);
    // The last window closed: an exit request without a code, which the
    // application declines so it stays in the notification area.
    if (windows.empty()) owner->request_exit(std::nullopt);
  }
};

void WebkitShell::prepare_environment() {
  // The views draw without GL, and with the renderer that hands GL buffers
  // between the processes a second view in the same web process never loaded
  // its page; its check alone also opened a GL display with a thread per core
  // in this process and the web process.
  static constexpr const char* kNoGlBuffers = "WEBKIT_DISABLE_DMABUF_RENDERER";
  const char* set = std::getenv(kNoGlBuffers);
  // The variable is read first so that a second call, the one from create(), does not write the
  // environment again once threads may be reading it. Another value, such as "0", is overwritten
  // with "1".
  if (set == nullptr || std::string_view(set) != "1") ::setenv(kNoGlBuffers, "1", 1);
}

// Sets up GTK and the one web context that all windows share, then the page scheme. The scheme is
// registered here so that it is known before create_window loads the first page. Without a display
// it fails before anything is allocated.
tavro::support::Result<std::unique_ptr<WebkitShell>, std::string> WebkitShell::create(
    PageSource pages) {
  // Done already by a program that calls it before its threads start.
  prepare_environment();
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  auto impl = std::make_unique<Impl>();
  impl->pages = std::move(pages);
  // Nothing of the pages is kept on disk: no cookies, storage or caches.
  impl->context = webkit_web_context_new_ephemeral();
  // The pages are the program's own, served from memory: no cache of pages
  // or resources held for going back or loading again.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), serve_page, &impl->pages,
                                         nullptr);
  std::unique_ptr<WebkitShell> shell(new WebkitShell(std::move(impl)));
  // destroyed() calls request_exit through this pointer, so it must be set before the first window
  // exists.
  shell->impl_->owner = shell.get();
  return shell;
}

WebkitShell::WebkitShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: queued jobs are switched off first, then the windows go, then the context
// their views use, and the loop last. Impl, with the page source that serve_page reads, is freed
// after all of that.
WebkitShell::~WebkitShell() {
  impl_->alive->store(false);
  // The Destroyed hook erases from this same map, so detach() must not set it off while the loop
  // walks the entries.
  for (auto& [label, window] : impl_->windows) window->detach();
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// Wires the hooks, picks a view to share a web process with, then creates, registers, loads and,
// if asked, shows the window.
VoidResult WebkitShell::create_window(const WindowSpec& spec) {
  // Needed for more than the message: emplace below would drop a second window with the same
  // label, and `raw` would point at freed memory.
  if (impl_->find(spec.label)) return err("the window " + spec.label + " exists already");
  webkit::Hooks hooks;
  hooks.on_call = [this](commands::Call call) {
    if (impl_->call_handler) impl_->call_handler(std::move(call));
    // Without a handler the call's reply answers by itself when dropped.
  };
  hooks.post_main = [this](std::function<void()> job) { post_main(std::move(job)); };
  // Destroyed takes its own path because the list must change before the handler hears of it; the
  // other kinds are passed on as they are.
  hooks.on_event = [this](const std::string& label, WindowEventKind kind) {
    if (kind == WindowEventKind::Destroyed)
      impl_->destroyed(label);
    else
      impl_->window_event(label, kind);
  };
  hooks.on_files_dropped = [this](const std::string& label, std::vector<std::string> paths) {
    impl_->window_event(label, WindowEventKind::FilesDropped, std::move(paths));
  };
  // The pages in one web process: a process of its own per window held about
  // 100 MiB more for each window open, hidden ones included.
  WebKitWebView* related = nullptr;
  // Takes the first window in label order that shares its process. `related` stays null when this
  // window wants its own process or when no sharing window is open.
  for (const auto& [label, open] : impl_->windows)
    if (!spec.own_web_process && !related && !open->own_web_process()) related = open->view();
  auto window = webkit::Window::create(impl_->context, spec, std::move(hooks), related);
  webkit::Window* raw = window.get();
  // Listed before load() and show(), so that hooks they set off can already find the window by its
  // label or view.
  impl_->windows.emplace(spec.label, std::move(window));
  raw->load(std::string(kPageOrigin) + spec.page);
  if (spec.visible) raw->show();
  return Ok{};
}

bool WebkitShell::has_window(std::string_view label) const {
  return impl_->find(label) != nullptr;
}

VoidResult WebkitShell::show(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  w->show();
  return Ok{};
}

VoidResult WebkitShell::hide(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  w->hide();
  return Ok{};
}

// Asks for destruction and leaves the list alone; the Destroyed hook does the erasing.
VoidResult WebkitShell::close(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // The Window may be freed by the time this returns, so `w` must not be used afterwards.
  w->destroy();  // "destroy" removes it from the list
  return Ok{};
}

VoidResult WebkitShell::unminimize(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_deiconify(w->gtk_window());
  return Ok{};
}

VoidResult WebkitShell::focus(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // gtk_window_present would show a hidden window by itself and so go past Window::show.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()))) w->show();
  gtk_window_present(w->gtk_window());
  return Ok{};
}

VoidResult WebkitShell::show_without_focus(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  GtkWindow* window = w->gtk_window();
  // The window manager reads the hint when the window is mapped.
  const gboolean before = gtk_window_get_focus_on_map(window);
  gtk_window_set_focus_on_map(window, FALSE);
  w->show();
  // Put back at once, so that a later show() treats the focus as the window was set up to.
  gtk_window_set_focus_on_map(window, before);
  // Raising changes the stacking order without asking for the focus. It also matters for a window
  // that was already visible, where show() maps nothing.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
  return Ok{};
}

namespace webkit {

// RandR's monitors, which GDK leaves out when they have no output of their
// own (a wide screen split with `xrandr --setmonitor`): in device pixels,
// each with the work area of the GDK monitor under its centre, clipped.
std::vector<windows::Monitor> randr_monitors(GdkDisplay* display) {
  std::vector<windows::Monitor> out;
  if (!GDK_IS_X11_DISPLAY(display)) return out;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int events = 0;
  int errors = 0;
  int major = 0;
  int minor = 0;
  // XRRGetMonitors came with RandR 1.5. Version 1.4 gives 104 and is turned down, 1.5 gives 105
  // and 2.0 gives 200. The empty list makes monitor_list fall back to GDK.
  if (!XRRQueryExtension(x, &events, &errors) || !XRRQueryVersion(x, &major, &minor) ||
      major * 100 + minor < 105)
    return out;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  if (list == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& r = list[i];
    if (r.width <= 0 || r.height <= 0) continue;
    const windows::PhysicalRect full{r.x, r.y, static_cast<std::uint32_t>(r.width),
                                     static_cast<std::uint32_t>(r.height)};
    // GDK's coordinates are device pixels divided by its one X11 scale.
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    const int scale = first ? std::max(gdk_monitor_get_scale_factor(first), 1) : 1;
    // The centre is worked out in device pixels and then divided into GDK's. With a scale of 2, a
    // monitor at x 1920 and 1920 wide is looked up at (1920 + 960) / 2 = 1440.
    GdkMonitor* under = gdk_display_get_monitor_at_point(display, (r.x + r.width / 2) / scale,
                                                         (r.y + r.height / 2) / scale);
    windows::Monitor m;
    // RandR names a monitor by an X atom. If the atom has no text the name stays empty, and
    // randr_primary cannot match that monitor.
    if (char* name = XGetAtomName(x, r.name)) {
      m.name = name;
      XFree(name);
    }
    m.full = full;
    // The whole monitor serves as work area when GDK has none under the centre or when the overlap
    // below is empty.
    m.work = full;
    m.scale = scale;
    if (under != nullptr) {
      const auto gdk = webkit::monitor_record(under);
      // The overlap of both rectangles. Take a 3840x1080 screen split in two with a 30 pixel panel
      // on top: the right half runs from 1920 to 3840 and from 30 to 1080, so its work area is
      // 1920x1050. The sums are 64-bit because int32 plus uint32 is unsigned: -1920 + 1280 would
      // give 4294966656 instead of -640.
      const std::int64_t left = std::max<std::int64_t>(full.x, gdk.work.x);
      const std::int64_t top = std::max<std::int64_t>(full.y, gdk.work.y);
      const std::int64_t right = std::min<std::int64_t>(std::int64_t{full.x} + full.width,
                                                        std::int64_t{gdk.work.x} + gdk.work.width);
      const std::int64_t bottom = std::min<std::int64_t>(
          std::int64_t{full.y} + full.height, std::int64_t{gdk.work.y} + gdk.work.height);
      if (right > left && bottom > top)
        m.work = windows::PhysicalRect{
            static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    }
    out.push_back(std::move(m));
  }
  XRRFreeMonitors(list);
  return out;
}

// RandR's list when it has entries, else GDK's. The second case covers Wayland, where
// randr_monitors returns nothing, and X servers with an older RandR.
std::vector<windows::Monitor> monitor_list(GdkDisplay* display) {
  auto out = randr_monitors(display);
  if (out.empty())
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_record(m));
  return out;
}

// The monitor holding `point` (device pixels), none off every monitor:
// RandR's list first, as GDK sees a split screen as one monitor.
std::optional<windows::Monitor> monitor_at(GdkDisplay* display, windows::Point point) {
  for (auto& m : monitor_list(display)) {
    const auto& r = m.full;
    // Left and top edges belong to the monitor, right and bottom edges do not. With two 1920 wide
    // monitors side by side, x 1919.5 is on the left one and 1920 on the right one, so a shared
    // edge is never in both. The sums are in double so that a negative origin does not wrap
    // against the unsigned size.
    if (point.x >= r.x && point.y >= r.y && point.x < double(r.x) + r.width &&
        point.y < double(r.y) + r.height)
      return std::move(m);
  }
  return std::nullopt;
}

// Realizing creates the GDK window without showing it, so shapes and stacking can be set on a
// window that is still hidden. Callers still check for null.
GdkWindow* realized_gdk_window(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);
  return gtk_widget_get_window(widget);
}

std::optional<windows::Monitor> window_monitor(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = realized_gdk_window(window);
  if (gdk == nullptr) return std::nullopt;
  // The monitor under the window's centre.
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  // A mapped window is measured with its window manager frame. Before that there is no frame to
  // ask about, so GTK's own position and size stand in.
  if (gtk_widget_get_mapped(widget)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
    w = frame.width;
    h = frame.height;
  } else {
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
  }
  const double scale = double(std::max(gtk_widget_get_scale_factor(widget), 1));
  // Halving in double keeps the half pixel: x 100, width 801 and scale 2 give (100 + 400.5) * 2 =
  // 1001 device pixels.
  if (auto m = monitor_at(gdk_window_get_display(gdk),
                          windows::Point{(x + w / 2.0) * scale, (y + h / 2.0) * scale}))
    return m;
  // Reached when the centre lies off every monitor, as for a window dragged mostly out of view.
  // GDK then picks the monitor with the largest overlap or one nearby.
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (m == nullptr) return std::nullopt;
  return monitor_record(m);
}

}  // namespace webkit

namespace {

// Finds the primary monitor's name in RandR's list, then returns the entry of that name from
// randr_monitors, which already has the clipped work area and the scale. No result if no monitor
// is marked primary or its name cannot be read.
std::optional<windows::Monitor> randr_primary(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> name;
  for (int i = 0; i < n; ++i) {
    if (!list[i].primary) continue;
    if (char* text = XGetAtomName(x, list[i].name)) {
      name = text;
      XFree(text);
    }
    break;
  }
  XRRFreeMonitors(list);
  if (!name) return std::nullopt;
  for (auto& m : webkit::randr_monitors(display))
    if (m.name == name) return m;
  return std::nullopt;
}

}  // namespace

std::vector<windows::Monitor> WebkitShell::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  return webkit::monitor_list(display);
}

std::optional<windows::Monitor> WebkitShell::monitor_of(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  return webkit::window_monitor(w->gtk_window());
}

std::optional<windows::Monitor> WebkitShell::pointer_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  // Falls through to the primary monitor both when there is no pointer and when its position is on
  // no listed monitor.
  if (auto point = pointer_position())
    if (auto m = webkit::monitor_at(display, *point)) return m;
  return primary_monitor();
}

std::unique_ptr<windows::GeometryWindow> WebkitShell::geometry_window(std::string_view label) {
  webkit::Window* w = impl_->find(label);
  if (!w) return nullptr;
  return webkit::geometry_window(w->gtk_window());
}

std::optional<windows::Point> WebkitShell::pointer_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK answers in application pixels: the monitor there gives the factor.
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = m ? std::max(gdk_monitor_get_scale_factor(m), 1) : 1;
  // Scaled to device pixels, the unit monitor_at compares with. At scale 2, GDK's (700, 400)
  // becomes (1400, 800).
  return windows::Point{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

std::optional<windows::Monitor> WebkitShell::monitor_at(windows::Point point) const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  return webkit::monitor_at(display, point);
}

std::optional<windows::Monitor> WebkitShell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  // RandR is asked first because its primary may be one part of a split screen, which GDK would
  // report as the whole.
  if (auto primary = randr_primary(display)) return primary;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Xvfb and some desktops name no primary monitor.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0)
    m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return std::nullopt;
  return webkit::monitor_record(m);
}

std::optional<std::string> WebkitShell::page_address(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(w->view());
  // WebKit has no address for a view that has not started loading anything.
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

bool WebkitShell::is_visible(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  // This is GTK's shown flag: a minimized or covered window still counts as visible. window_rect
  // asks for more, a window that is mapped.
  return w && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()));
}

std::optional<windows::PhysicalRect> WebkitShell::window_rect(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()))) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
  if (gdk == nullptr) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = std::max(gdk_window_get_scale_factor(gdk), 1);
  // Frame included, in device pixels: a frame at (100, 50) of 800x600 with scale 2 gives (200,
  // 100) and 1600x1200. Negative sizes are cut to 0 before the cast, which would otherwise turn
  // them into huge unsigned values.
  return windows::PhysicalRect{frame.x * scale, frame.y * scale,
                               static_cast<std::uint32_t>(std::max(frame.width, 0) * scale),
                               static_cast<std::uint32_t>(std::max(frame.height, 0) * scale)};
}

VoidResult WebkitShell::run_script(std::string_view label, const std::string& script) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // Ok means that the window exists. Whether the script ran, or what it returned, is not reported.
  w->evaluate_if_ours(script);
  return Ok{};
}

VoidResult WebkitShell::set_region(std::string_view label,
                                   const std::vector<windows::PhysicalRect>& rects) {
  webkit::Window* w = impl_->find(label);
  GdkWindow* gdk = w ? webkit::realized_gdk_window(w->gtk_window()) : nullptr;
  if (gdk == nullptr) return err(std::string("no window handle"));
  const int scale = gdk_window_get_scale_factor(gdk);
  if (scale <= 0) return err(std::string("no scale factor"));
  std::string error;
  // On failure this returns null and leaves the reason in `error`.
  cairo_region_t* region = webkit::window_region(rects, scale, error);
  if (region == nullptr) return err(std::move(error));
  // The bounding shape: nothing is drawn or clicked outside it.
  webkit::set_window_shape(GTK_WIDGET(w->gtk_window()), gdk, region);
  // Writes the same input shape as set_click_through, so the later of the two calls wins: setting
  // a region on a click-through window makes that region take clicks again.
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  return Ok{};
}

tavro::support::Result<bool, std::string> WebkitShell::set_drawn_area(
    std::string_view label, const std::vector<windows::PhysicalRect>& rects) {
  webkit::Window* w = impl_->find(label);
  if (!w) return err(std::string("no window handle"));
  return w->set_drawn(rects);
}

VoidResult WebkitShell::set_inner_size(std::string_view label, double width, double height) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // Capped at 32768, so a width of 40000 becomes 32768 and the cast to int cannot go negative. A
  // size that comes out as 0 is refused below.
  const int iw = static_cast<int>(std::min<std::uint32_t>(windows::to_size(width), 1 << 15));
  const int ih = static_cast<int>(std::min<std::uint32_t>(windows::to_size(height), 1 << 15));
  if (iw <= 0 || ih <= 0) return err(std::string("the size is empty"));
  GtkWindow* window = w->gtk_window();
  // A window the user may not resize takes its size from its request.
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), iw, ih);
  gtk_window_resize(window, iw, ih);
  return Ok{};
}

VoidResult WebkitShell::set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk_window())), 1);
  // GTK moves in application pixels. The integer division drops the remainder towards zero: at
  // scale 2, 101 becomes 50 and -101 becomes -50.
  w->move(x / scale, y / scale);
  return Ok{};
}

VoidResult WebkitShell::set_physical_size(std::string_view label, std::uint32_t width,
                                          std::uint32_t height) {
  webkit::Window* w = impl_->find(label);
  if (!w) return no_window(label);
  // A double, so that the division keeps its fraction: 801 at scale 2 is passed on as 400.5, and
  // set_inner_size does the conversion to whole pixels.
  const double scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk_window())), 1);
  return set_inner_size(label, width / scale, height / scale);
}

VoidResult WebkitShell::set_click_through(std::string_view label, bool through) {
  webkit::Window* w = impl_->find(label);
  GdkWindow* gdk = w ? webkit::realized_gdk_window(w->gtk_window()) : nullptr;
  if (gdk == nullptr) return err(std::string("no window handle"));
  if (!through) {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);  // the whole window
    return Ok{};
  }
  cairo_region_t* none = cairo_region_create();
  // Cairo reports a failed allocation through the region's status, not with a null pointer.
  if (cairo_region_status(none) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(none);
    return err(std::string("region not created"));
  }
  // X11's input shape (XShape): an empty one takes no pointer event.
  gdk_window_input_shape_combine_region(gdk, none, 0, 0);
  cairo_region_destroy(none);
  return Ok{};
}

namespace {

// The child of the root that holds `w` (its frame under a reparenting window
// manager); None when `w` is gone.
Window top_level(Display* x, Window w) {
  // Climbs one parent at a time. For a client inside a frame, the first step finds the frame and
  // the second finds that the frame's parent is the root, so the frame is returned. The root
  // itself has no parent and gives None, and so does a nesting deeper than 16.
  for (int depth = 0; depth < 16 && w != None; ++depth) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned n = 0;
    // Fails if the window has gone. The caller must hold an X error trap, because Xlib's default
    // handler would end the process on that error.
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return None;
    if (children != nullptr) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

}  // namespace

// Without `follow` the window is kept above all others. With it that hint is dropped and, on X11,
// the window is placed just above `target`; with no target or another backend, dropping the hint
// is all that happens.
VoidResult WebkitShell::stack_above(std::string_view label, bool follow,
                                    std::optional<std::uint64_t> target) {
  webkit::Window* w = impl_->find(label);
  if (!w) return err(std::string("no window handle"));
  GtkWindow* window = w->gtk_window();
  gtk_window_set_keep_above(window, follow ? FALSE : TRUE);
  if (!follow || !target) return Ok{};
  GdkWindow* gdk = webkit::realized_gdk_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return Ok{};
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window self = GDK_WINDOW_XID(gdk);
  // The target belongs to someone else and may vanish between any two requests. The trap must be
  // popped on all paths, so there is no return until the end.
  gdk_x11_display_error_trap_push(display);
  // The root's children are compared below, and under a reparenting window manager those are the
  // frames, not the client windows.
  const Window over = top_level(x, self);
  const Window under = top_level(x, static_cast<Window>(*target));
  bool placed = false;
  if (over != None && under != None && over != under) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) && children) {
      // Bottom to top: directly above means the next one up.
      for (unsigned i = 0; i + 1 < n; ++i)
        if (children[i] == under) placed = children[i + 1] == over;
      XFree(children);
    }
    if (!placed) {
      XWindowChanges changes{};
      // The client window's id, not its frame's: this is the id that the window manager knows it
      // by.
      changes.sibling = static_cast<Window>(*target);
      changes.stack_mode = Above;
      // Asks the window manager when there is one (ICCCM), else restacks directly.
      XReconfigureWMWindow(x, self, DefaultScreen(x), CWSibling | CWStackMode, &changes);
      XFlush(x);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return Ok{};
}

// Finds a window from its view by pointer. An empty string means that the view belongs to no
// listed window.
std::string WebkitShell::label_of(WebKitWebView* view) const {
  for (const auto& [label, window] : impl_->windows)
    if (window->view() == view) return label;
  return {};
}

// Sends one event to the pages of all open windows. The name "tick" with the payload {"n":1}
// becomes window.__qevEvent&&window.__qevEvent("tick",{"n":1}), and a page that has not defined
// the function skips it.
VoidResult WebkitShell::deliver_event(std::string_view name, const std::string& payload) {
  // The payload is JSON text, which is a JavaScript expression as it stands.
  std::string script = "window.__qevEvent&&window.__qevEvent(";
  // Dumped as JSON to get the quotes and escapes. dump() throws on a name that is not valid UTF-8.
  script += nlohmann::json(std::string(name)).dump();
  script += ',';
  // Inserted unchecked, so the caller must pass complete JSON; broken text would make the whole
  // script fail to parse.
  script += payload;
  script += ')';
  for (auto& [label, window] : impl_->windows) window->evaluate_if_ours(script);
  return Ok{};
}

// May be called from any thread, since GLib allows adding sources from all of them. The job does
// not run inside the call, even on the main thread.
void WebkitShell::post_main(std::function<void()> job) {
  // Same priority, so jobs run in the order they were posted.
  auto guarded = [alive = impl_->alive, job = std::move(job)] {
    if (alive->load()) job();
  };
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(guarded)),
                  nullptr);
}

bool WebkitShell::on_main_thread() const {
  return std::this_thread::get_id() == impl_->main_thread;
}

// This handler and the two below are replaced without a lock, and an empty one is allowed: the
// calls to them test for it first.
void WebkitShell::set_call_handler(std::function<void(commands::Call)> handler) {
  impl_->call_handler = std::move(handler);
}
void WebkitShell::set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
  impl_->window_handler = std::move(handler);
}
void WebkitShell::set_run_event_handler(std::function<void(RunEvent&)> handler) {
  impl_->run_handler = std::move(handler);
}

// The decision is posted, not taken here, so a caller such as destroyed() finishes its own work
// before the handler runs.
void WebkitShell::request_exit(std::optional<int> code) {
  post_main([this, code] {
    RunEvent event{RunEventKind::ExitRequested, code};
    if (impl_->run_handler) impl_->run_handler(event);
    // The handler may decline by setting prevent_exit. Once a code is accepted later ones are
    // ignored: after an accepted 3, a request with 5 still ends with 3.
    if (event.prevent_exit || impl_->exit_code) return;
    impl_->exit_code = code.value_or(0);
    if (impl_->loop) g_main_loop_quit(impl_->loop);
  });
}

int WebkitShell::run() {
  // Replaces the thread noted when Impl was made, so on_main_thread() goes by the thread that runs
  // the loop.
  impl_->main_thread = std::this_thread::get_id();
  if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
  // GLib serves low priority when nothing of higher priority is ready, so jobs that post_main
  // queued before run() go ahead of the FirstPassDone event.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        RunEvent first{RunEventKind::FirstPassDone, std::nullopt};
        if (impl->run_handler) impl->run_handler(first);
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  // An exit may have been accepted already if the main context was run before this. Quitting a
  // loop that has not started has no lasting effect, so running it now would wait for a quit that
  // had already passed.
  if (!impl_->exit_code) g_main_loop_run(impl_->loop);
  // Sent after the loop has ended; prevent_exit is not looked at any more.
  RunEvent exit{RunEventKind::Exit, impl_->exit_code};
  if (impl_->run_handler) impl_->run_handler(exit);
  const int code = impl_->exit_code.value_or(0);
  impl_->exit_code.reset();  // a test may run the loop again
  return code;
}

// Borrowed, like the view and the content manager below: no reference is added for the caller.
WebKitWebContext* WebkitShell::web_context() const {
  return impl_->context;
}

WebKitWebView* WebkitShell::view(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  return w ? w->view() : nullptr;
}

WebKitUserContentManager* WebkitShell::content_manager(std::string_view label) const {
  webkit::Window* w = impl_->find(label);
  return w ? w->content_manager() : nullptr;
}

// An unknown label is passed over silently, unlike in the methods that return a VoidResult.
void WebkitShell::navigate(std::string_view label, const std::string& uri) {
  if (webkit::Window* w = impl_->find(label)) w->load(uri);
}

}  // namespace qev::app::surface
