#include "geometry_window.hpp"
#include "qev/app/commands/table.hpp"
#include "qev/app/surface/pages.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "webkit_calls.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavro/support/encoding.hpp"
#include "tavro/support/geometry.hpp"

namespace qev::app::surface::webkit {

namespace {

// Holds the view and asks for no size of its own: GTK sizes a window the
// user may not resize by its content's natural size, which for a view is
// its page's, never less than the window it lies in. A window manager that
// keeps to the hints then never lets the window shrink with its page.
struct QevViewBin {
  GtkBin parent;
};
struct QevViewBinClass {
  GtkBinClass parent_class;
};
G_DEFINE_TYPE(QevViewBin, qev_view_bin, GTK_TYPE_BIN)

void qev_view_bin_no_size(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = *natural = 0;
}

void qev_view_bin_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr && gtk_widget_get_visible(child))
    gtk_widget_size_allocate(child, allocation);
}

void qev_view_bin_class_init(QevViewBinClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = qev_view_bin_no_size;
  widget->get_preferred_height = qev_view_bin_no_size;
  widget->size_allocate = qev_view_bin_allocate;
}

void qev_view_bin_init(QevViewBin* bin) {
  gtk_widget_set_has_window(GTK_WIDGET(bin), FALSE);
}

// What a reply needs until its answer is handed to the page on the main thread.
struct HeldReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  commands::Answer answer = commands::Answer(tavro::support::err(std::string()));
};

gboolean finish_reply(gpointer data) {
  std::unique_ptr<HeldReply> held(static_cast<HeldReply*>(data));
  if (held->answer.ok()) {
    // Only JSON-like values cross to the web process: raw bytes travel as
    // Base64 under a key of their own, and the bridge script hands the page
    // an ArrayBuffer.
    const commands::JsonText& answer = held->answer.value();
    const std::string json =
        answer.bytes
            ? "{\"__qevBytes\":\"" +
                  tavro::support::base64_encode(tavro::support::as_bytes(answer.text)) + "\"}"
            : std::string();
    JSCValue* value =
        jsc_value_new_from_json(held->context, answer.bytes ? json.c_str() : answer.text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(held->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(held->reply, "the answer is not JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(held->reply, held->answer.error().c_str());
  }
  webkit_script_message_reply_unref(held->reply);
  g_object_unref(held->context);
  return G_SOURCE_REMOVE;
}

commands::Reply make_reply(const std::string& name, WebKitScriptMessageReply* reply,
                           JSCContext* context) {
  auto* held =
      new HeldReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  // The reply answers once, from any thread; the page hears it on the main thread.
  return commands::Reply(name, [held](commands::Answer answer) {
    held->answer = std::move(answer);
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_reply, held, nullptr);
  });
}

std::string string_property(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

nlohmann::json json_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (v == nullptr) return nullptr;
  char* text = jsc_value_to_json(v, 0);
  g_object_unref(v);
  if (text == nullptr) return nullptr;
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

}  // namespace

std::vector<std::string> dropped_paths(const char* const* uris) {
  std::vector<std::string> out;
  for (std::size_t i = 0; uris != nullptr && uris[i] != nullptr && out.size() < kMaxDroppedPaths;
       ++i) {
    char* host = nullptr;
    char* path = g_filename_from_uri(uris[i], &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    if (path != nullptr && local && std::strlen(path) <= kMaxDroppedPathBytes)
      out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

bool is_our_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string prefix = std::string(kPageOrigin) + "/";
  return std::string_view(uri).substr(0, prefix.size()) == prefix;
}

std::unique_ptr<Window> Window::create(WebKitWebContext* context, const WindowSpec& spec,
                                       Hooks hooks, WebKitWebView* related) {
  std::unique_ptr<Window> w(new Window(spec.label, std::move(hooks)));
  w->closable_ = spec.closable;
  w->keep_on_screen_ = spec.keep_on_screen;
  w->own_web_process_ = spec.own_web_process;
  w->popover_ = spec.popover;
  w->ucm_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm_, script);
  webkit_user_script_unref(script);
  g_signal_connect(w->ucm_, "script-message-with-reply-received::qev", G_CALLBACK(on_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm_, "qev", nullptr);

  // A related view takes its context from the other one.
  w->view_ = WEBKIT_WEB_VIEW(
      g_object_ref_sink(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                               "user-content-manager", w->ucm_, nullptr)
                                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", w->ucm_, nullptr)));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Every view draws itself, without GL: the pages are small and draw little,
  // and GL drawing (in software where the display has no GPU) held about
  // 100 MiB more in the web process. Accelerated pictures also never reach a
  // see-through window that a screen without a compositor shows cut to its
  // drawn pixels; and once a page takes that path, what another window
  // uncovers or the window gains in growing can stay the window's own light
  // background until the page changes there.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view_, "load-failed", G_CALLBACK(on_load_failed), w.get());
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view_, "web-process-terminated", G_CALLBACK(on_process_gone), w.get());
  // Ahead of the view's own handlers, which they leave to run.
  g_signal_connect(w->view_, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  g_signal_connect(w->view_, "drag-drop", G_CALLBACK(on_drag_drop), w.get());

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window_), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window_), spec.resizable ? TRUE : FALSE);
  // A window the user may not resize takes its size from its request; without
  // one it is never smaller than the view's 200 x 200 natural size.
  if (!spec.resizable) gtk_widget_set_size_request(w->window_, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(w->window_), spec.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w->window_), spec.keep_above ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window_), spec.skip_taskbar ? TRUE : FALSE);
  if (!spec.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(w->window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window_), FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(w->view_), FALSE);
  }
  if (!spec.focus_on_map) gtk_window_set_focus_on_map(GTK_WINDOW(w->window_), FALSE);
  // Ahead of the view's own handler, which takes the press.
  if (spec.focusable)
    g_signal_connect(w->view_, "button-press-event", G_CALLBACK(on_press), w.get());
  if (spec.background_rgb) {
    const std::uint32_t rgb = *spec.background_rgb;
    const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                         (rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(w->view_, &colour);
  }
  if (spec.min_width > 0 && spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.transparent) {
    // An ARGB visual where the screen has one; the view draws nothing of its own.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window_)))
      gtk_widget_set_visual(w->window_, rgba);
    gtk_widget_set_app_paintable(w->window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view_, &clear);
  }
  if (spec.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window_));
  GtkWidget* holder = GTK_WIDGET(g_object_new(qev_view_bin_get_type(), nullptr));
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(w->view_));
  gtk_container_add(GTK_CONTAINER(w->window_), holder);
  gtk_widget_show(GTK_WIDGET(w->view_));
  gtk_widget_show(holder);
  if (spec.transparent) {
    w->see_through_ = true;
    w->screen_ = GDK_SCREEN(g_object_ref(gtk_widget_get_screen(w->window_)));
    g_signal_connect(w->screen_, "composited-changed", G_CALLBACK(on_composited), w.get());
  }
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window_, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window_, "focus-in-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(w->window_, "focus-out-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(w->window_, "map", G_CALLBACK(on_map), w.get());
  g_signal_connect(w->window_, "map-event", G_CALLBACK(on_map_event), w.get());
  if (spec.popover) {
    g_signal_connect(w->window_, "button-press-event", G_CALLBACK(on_press_outside), w.get());
    g_signal_connect(w->window_, "unmap", G_CALLBACK(on_unmap), w.get());
  }
  g_signal_connect(w->window_, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window_, "notify::scale-factor", G_CALLBACK(on_scale), w.get());
  return w;
}

Window::~Window() {
  detached_ = true;
  release_pointer();
  if (focus_check_ != 0) g_source_remove(focus_check_);
  if (screen_ != nullptr) {
    g_signal_handlers_disconnect_by_data(screen_, this);
    g_object_unref(screen_);
  }
  g_signal_handlers_disconnect_by_data(ucm_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  g_object_unref(view_);
  g_object_unref(ucm_);
}

void Window::load(const std::string& uri) {
  ours_ = false;
  loading_ = uri;
  webkit_web_view_load_uri(view_, uri.c_str());
}
void Window::show() {
  if (window_ == nullptr) return;
  gtk_widget_show(window_);
  // A pop-up moved while hidden (off the screen, then back) can be mapped at
  // the old place, with or without a window manager: asked again once mapped.
  // (Other windows stay where the user may have dragged them.)
  if (keep_on_screen_ && moved_to_)
    gtk_window_move(GTK_WINDOW(window_), moved_to_->first, moved_to_->second);
}
void Window::move(int x, int y) {
  moved_to_ = std::pair{x, y};
  if (window_ != nullptr) gtk_window_move(GTK_WINDOW(window_), x, y);
}
void Window::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}
void Window::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(window_);  // on_destroy reports it
}
void Window::detach() {
  detached_ = true;
}

void Window::evaluate_if_ours(const std::string& script) {
  if (!ours_) return;  // a page navigated elsewhere never hears the application's events
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  commands::Call call;
  if (jsc_value_is_object(value)) call.name = string_property(value, "cmd");
  // Grants cover only our own pages: a call from any other page carries no
  // window label, so the access check refuses it.
  if (self->ours_) {
    call.window = self->label_;
    call.webview = self->label_;
    call.origin = std::string(kPageOrigin);
    if (commands::acl_allows(call.name, call.window)) call.args = json_property(value, "args");
  }
  call.reply = make_reply(call.name, reply, jsc_value_get_context(value));
  if (!self->detached_ && self->hooks_.on_call) self->hooks_.on_call(std::move(call));
  return TRUE;
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Between the start of a navigation and its commit the old page still
  // runs: trust nothing then.
  if (event == WEBKIT_LOAD_STARTED) self->ours_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) self->ours_ = is_our_page(webkit_web_view_get_uri(view));
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* self = static_cast<Window*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The view shows our pages or the one the shell asked for; anything else
  // (a file let go that the page did not take, a link) never replaces it.
  if (is_our_page(uri) || (uri != nullptr && self->loading_ == uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Window::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                gpointer data) {
  auto* self = static_cast<Window*>(data);
  // A navigation we started over ourselves is no failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::PageFailed);
  return FALSE;
}

void Window::on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Window*>(data)->ours_ = false;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::CloseRequested);
  return self->closable_ ? FALSE : TRUE;  // TRUE keeps the window
}

void Window::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Window*>(data);
  g_signal_handlers_disconnect_by_data(widget, self);
  self->window_ = nullptr;
  // The shell drops this window in the hook: nothing of `self` is used after it.
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::Destroyed);
}

namespace {

// How long a focus loss must last to be one.
constexpr guint kFocusSettleMs = 40;

// Whether a window manager runs: one that hands out the focus says so.
bool window_manager(GdkScreen* screen) {
  return !GDK_IS_X11_SCREEN(screen) ||
         gdk_x11_screen_supports_net_wm_hint(screen,
                                             gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

}  // namespace

gboolean Window::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // A hidden window loses the focus it had, and the X server's word of it can
  // come in after the window was shown again: before the new map's notice,
  // a focus-out is that old one, not the user leaving the window now.
  if (!event->in && self->maps_unconfirmed_ > 0) return FALSE;
  // A focus that moves from the pointer to the window itself (given to a
  // window shown under the pointer without a window manager) comes as a loss
  // and a gain at once: a loss counts only if it still holds a moment later.
  if (!event->in) {
    if (self->focus_check_ == 0)
      self->focus_check_ = g_timeout_add(kFocusSettleMs, on_focus_left, self);
    return FALSE;
  }
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::Focused);
  return FALSE;
}

gboolean Window::on_focus_left(gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->focus_check_ = 0;
  if (self->window_ != nullptr && !gtk_window_is_active(GTK_WINDOW(self->window_)) &&
      !self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::Unfocused);
  return G_SOURCE_REMOVE;
}

gboolean Window::on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // A window manager gives a clicked window the keyboard; without one the
  // window takes it itself, or what the user types next goes elsewhere.
  GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  if (gdk != nullptr && !window_manager(gtk_widget_get_screen(widget)))
    gdk_window_focus(gdk, event->time);
  return FALSE;
}

void Window::hold_pointer() {
  if (!popover_ || held_ != nullptr || window_ == nullptr ||
      window_manager(gtk_widget_get_screen(window_)))
    return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  // Our own windows still get their clicks; one anywhere else comes here.
  if (seat != nullptr && gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr,
                                       nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS)
    held_ = GDK_SEAT(g_object_ref(seat));
}

void Window::release_pointer() {
  if (held_ == nullptr) return;
  gdk_seat_ungrab(held_);
  g_object_unref(held_);
  held_ = nullptr;
}

gboolean Window::on_press_outside(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->held_ == nullptr) return FALSE;
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const bool inside = event->window == gtk_widget_get_window(widget) && event->x >= 0 &&
                      event->y >= 0 && event->x < w && event->y < h;
  if (inside) return FALSE;
  self->release_pointer();
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::Unfocused);
  return TRUE;
}

void Window::on_unmap(GtkWidget*, gpointer data) {
  static_cast<Window*>(data)->release_pointer();
}

void Window::on_map(GtkWidget*, gpointer data) {
  ++static_cast<Window*>(data)->maps_unconfirmed_;
}

gboolean Window::on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->maps_unconfirmed_ > 0) --self->maps_unconfirmed_;
  self->hold_pointer();
  return FALSE;
}

gboolean Window::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->keep_fixed_size(event->width, event->height);
  self->keep_on_screen();
  if (self->detached_ || !self->hooks_.on_event) return FALSE;
  const bool moved = !self->configured_ || event->x != self->last_.x || event->y != self->last_.y;
  const bool resized = !self->configured_ || event->width != self->last_.width ||
                       event->height != self->last_.height;
  self->configured_ = true;
  self->last_ = GdkRectangle{event->x, event->y, event->width, event->height};
  if (moved) self->hooks_.on_event(self->label_, WindowEventKind::Moved);
  if (resized && !self->detached_) self->hooks_.on_event(self->label_, WindowEventKind::Resized);
  return FALSE;
}

void Window::keep_fixed_size(int width, int height) {
  GtkWidget* widget = window_;
  if (widget == nullptr || gtk_window_get_resizable(GTK_WINDOW(widget)) ||
      !gtk_widget_get_mapped(widget))
    return;
  int want_w = -1, want_h = -1;
  gtk_widget_get_size_request(widget, &want_w, &want_h);
  if (want_w <= 0 || want_h <= 0) return;
  if (want_w == width && want_h == height) {
    presses_ = 0;
    return;
  }
  // GTK counts every configure notify as the answer to one of its own
  // requests, but a move of a shown window goes out on its own: with a move
  // and a resize in flight it can take a notify of an earlier size for its
  // answer, record the size it wanted as sent, and never ask again. Without
  // a window manager nobody else changes the size, so ask for it ourselves.
  const std::pair want{want_w, want_h};
  if (want != pressed_size_) pressed_size_ = want, presses_ = 0;
  if (presses_ >= 3) return;
  ++presses_;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_resize(gdk, want_w, want_h);
}

void Window::keep_on_screen() {
  GtkWidget* widget = window_;
  if (!keep_on_screen_ || widget == nullptr || !gtk_widget_get_visible(widget) ||
      !gtk_widget_get_mapped(widget))
    return;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const double scale = std::max(gdk_window_get_scale_factor(gdk), 1);
  // Out of the work area, it goes where it was asked to go (a notice can
  // still tell of an older place), or inside.
  tavro::support::Rect want{frame.x * scale, frame.y * scale, frame.width * scale,
                            frame.height * scale};
  if (moved_to_) want.x = moved_to_->first * scale, want.y = moved_to_->second * scale;
  // Its monitor: the one under its centre, else the one it overlaps most.
  const auto monitors = monitor_list(gdk_window_get_display(gdk));
  const auto work_of = [](const windows::Monitor& m) {
    return tavro::support::Rect{double(m.work.x), double(m.work.y), double(m.work.width),
                                double(m.work.height)};
  };
  const tavro::support::Rect now{frame.x * scale, frame.y * scale, want.width, want.height};
  for (const auto& m : monitors) {
    if (!tavro::support::clamp_window_rect(now, work_of(m), 0)) {
      returns_ = 0;  // inside a work area: wherever someone put it
      return;
    }
  }
  std::optional<windows::Monitor> home;
  double best = 0;
  for (const auto& m : monitors) {
    const double w = std::min(want.x + want.width, double(m.full.x) + m.full.width) -
                     std::max(want.x, double(m.full.x));
    const double h = std::min(want.y + want.height, double(m.full.y) + m.full.height) -
                     std::max(want.y, double(m.full.y));
    const double cx = want.x + want.width / 2;
    const double cy = want.y + want.height / 2;
    const bool centre = cx >= m.full.x && cy >= m.full.y && cx < double(m.full.x) + m.full.width &&
                        cy < double(m.full.y) + m.full.height;
    const double overlap = centre ? INFINITY : std::max(w, 0.0) * std::max(h, 0.0);
    if (!home || overlap > best) home = m, best = overlap;
  }
  if (!home) return;
  if (const auto inside = tavro::support::clamp_window_rect(want, work_of(*home), 0))
    want.x = inside->x, want.y = inside->y;
  const int x = static_cast<int>(std::lround(want.x / scale));
  const int y = static_cast<int>(std::lround(want.y / scale));
  if (returns_ >= 3) return;  // someone keeps it elsewhere: not fought over forever
  ++returns_;
  move(x, y);
}

void Window::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->detached_ && self->hooks_.on_event)
    self->hooks_.on_event(self->label_, WindowEventKind::ScaleChanged);
}

void Window::on_composited(GdkScreen*, gpointer data) {
  static_cast<void>(static_cast<Window*>(data)->apply_drawn());
}

bool Window::set_drawn(std::vector<windows::PhysicalRect> rects) {
  drawn_ = std::move(rects);
  drawn_known_ = true;
  return apply_drawn();
}

bool Window::apply_drawn() {
  if (!see_through_ || window_ == nullptr) return true;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return true;
  // Without a compositor an alpha channel is not blended but shown as it is
  // (black where the page is clear): then the window keeps only what is drawn.
  if (gdk_screen_is_composited(screen_) && gdk_screen_get_rgba_visual(screen_) != nullptr) {
    set_window_shape(window_, gdk, nullptr);
    return true;
  }
  // Mapped with nothing of it visible, the view would never paint again:
  // whole until its page first says where it draws.
  if (!drawn_known_) return false;
  std::string error;
  cairo_region_t* region = window_region(drawn_, gdk_window_get_scale_factor(gdk), error);
  if (region == nullptr) return false;  // out of memory: the shape stays as it was
  set_window_shape(window_, gdk, region);
  cairo_region_destroy(region);
  return false;
}

void set_window_shape(GtkWidget* window, GdkWindow* gdk, const cairo_region_t* region) {
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  // GDK hands a toplevel's new shape to the X server only when it next paints
  // it, and a shape that only shrinks asks for no paint: the old one (a taller
  // box's square corners, strokes wiped meanwhile) would stay until the page
  // happens to change.
  gtk_widget_queue_draw(window);
}

cairo_region_t* window_region(const std::vector<windows::PhysicalRect>& rects, int scale,
                              std::string& error) {
  scale = std::max(scale, 1);
  cairo_region_t* region = cairo_region_create();
  if (cairo_region_status(region) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(region);
    error = "region not created";
    return nullptr;
  }
  for (const auto& r : rects) {
    // GDK's window coordinates are physical pixels divided by its scale.
    const cairo_rectangle_int_t part{r.x / scale, r.y / scale,
                                     static_cast<int>((r.width + scale - 1) / scale),
                                     static_cast<int>((r.height + scale - 1) / scale)};
    if (cairo_region_union_rectangle(region, &part) != CAIRO_STATUS_SUCCESS) {
      cairo_region_destroy(region);
      error = "region not combined";
      return nullptr;
    }
  }
  return region;
}

void Window::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                          guint, guint, gpointer self_data) {
  auto* self = static_cast<Window*>(self_data);
  if (context != self->drag_) {
    self->drag_ = context;
    self->drag_dropped_ = false;
    self->drag_has_data_ = false;
    self->drag_paths_.clear();
  }
  gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
  if (uris != nullptr) {
    self->drag_paths_ = dropped_paths(uris);
    self->drag_has_data_ = true;
    g_strfreev(uris);
  }
  if (self->drag_dropped_ && self->drag_has_data_) self->files_dropped();
}

gboolean Window::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                              gpointer self_data) {
  auto* self = static_cast<Window*>(self_data);
  if (context != self->drag_) {
    self->drag_ = context;
    self->drag_paths_.clear();
    self->drag_has_data_ = false;
  }
  self->drag_dropped_ = true;
  if (self->drag_has_data_) self->files_dropped();
  return FALSE;
}

void Window::files_dropped() {
  std::vector<std::string> paths = std::exchange(drag_paths_, {});
  drag_ = nullptr;
  drag_has_data_ = false;
  drag_dropped_ = false;
  if (paths.empty() || detached_) return;
  // The shell hears of it first, so the paths are allowed before the page can ask to send them.
  if (hooks_.on_files_dropped) hooks_.on_files_dropped(label_, paths);
  const nlohmann::json payload = {{"paths", paths}};
  evaluate_if_ours("window.__qevEvent&&window.__qevEvent(\"" + std::string(kDragDropEvent) + "\"," +
                   payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

}  // namespace qev::app::surface::webkit
