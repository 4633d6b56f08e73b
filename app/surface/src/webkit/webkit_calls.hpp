#pragma once
// One window of the WebKit shell: its GTK window, its web view with its own
// user content manager, the command channel of its page and the events into it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "qev/app/commands/call.hpp"
#include "qev/app/surface/shell.hpp"

namespace qev::app::surface::webkit {

struct Hooks {
  std::function<void(commands::Call)> on_call;
  std::function<void(std::function<void()>)> post_main;
  std::function<void(const std::string& label, WindowEventKind kind)> on_event;
  std::function<void(const std::string& label, std::vector<std::string> paths)> on_files_dropped;
};

// The event a window's own page receives for a drop onto it: {"paths": [...]}.
inline constexpr std::string_view kDragDropEvent = "qev://drag-drop";
// A drop carries at most this many paths, each at most 4,096 bytes; the rest
// of what another application offers is left out.
inline constexpr std::size_t kMaxDroppedPaths = 256;
inline constexpr std::size_t kMaxDroppedPathBytes = 4096;

// The local paths of a drop's URI list, in its order: file URIs without a
// host (or "localhost") only, within the bounds above.
std::vector<std::string> dropped_paths(const char* const* uris);

class Window {
 public:
  // With `related`, the window's page runs in that view's web process.
  static std::unique_ptr<Window> create(WebKitWebContext* context, const WindowSpec& spec,
                                        Hooks hooks, WebKitWebView* related = nullptr);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void load(const std::string& uri);
  // Shows the window where it was last moved to.
  void show();
  // Moves it (the toolkit's pixels); remembered for the next show, since a
  // hidden window's move is not always carried out when it is shown again.
  void move(int x, int y);
  void hide();
  void destroy();
  // Stops reporting to the shell (the shell is going away).
  void detach();
  // Runs `script` in the page only while the committed page is one of ours.
  void evaluate_if_ours(const std::string& script);

  WebKitWebView* view() const { return view_; }
  bool own_web_process() const { return own_web_process_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitUserContentManager* content_manager() const { return ucm_; }
  // See Shell::set_drawn_area: kept, and applied again when the screen
  // starts or stops blending; true when it blends.
  bool set_drawn(std::vector<windows::PhysicalRect> rects);

 private:
  Window(std::string label, Hooks hooks) : label_(std::move(label)), hooks_(std::move(hooks)) {}
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_focus_left(gpointer self);
  static gboolean on_press_outside(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);
  // Without a window manager a shown pop-over holds the pointer.
  void hold_pointer();
  void release_pointer();
  static void on_map(GtkWidget*, gpointer self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_composited(GdkScreen*, gpointer self);
  // A see-through window cut down to what is drawn while the screen cannot
  // blend it; true when it blends.
  bool apply_drawn();
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                               gpointer self);
  void files_dropped();
  // A shown fixed-size window whose size is not the one it asks for.
  void keep_fixed_size(int width, int height);
  // A shown pop-up that lies outside its monitor's work area.
  void keep_on_screen();

  std::string label_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;            // one reference of our own
  WebKitUserContentManager* ucm_ = nullptr;  // one reference of our own
  bool ours_ = false;                        // the committed page has our origin
  std::string loading_;  // the page the shell asked for, allowed even when not ours
  bool detached_ = false;
  bool closable_ = true;
  bool see_through_ = false;
  GdkScreen* screen_ = nullptr;  // whose blending a see-through window follows
  std::vector<windows::PhysicalRect> drawn_;
  bool drawn_known_ = false;  // the page said where it draws
  bool configured_ = false;
  // Maps asked of the X server whose map notice has not come back yet: what
  // the window hears meanwhile happened before it was shown again.
  int maps_unconfirmed_ = 0;
  GdkRectangle last_{};  // the last configured position and size
  // The size last pressed onto a fixed-size window and how often (bounded,
  // so a window manager that keeps another size is not asked forever).
  std::pair<int, int> pressed_size_{0, 0};
  int presses_ = 0;
  bool keep_on_screen_ = false;
  bool own_web_process_ = false;
  bool popover_ = false;
  GdkSeat* held_ = nullptr;  // the seat whose pointer a pop-over holds
  guint focus_check_ = 0;    // a focus loss waiting to be confirmed
  std::optional<std::pair<int, int>> moved_to_;
  // Moves back onto the screen in a row (bounded, like the presses above).
  int returns_ = 0;
  // The drag under way over the view: the view asks for its data while the
  // pointer moves, so the paths may come before or after the drop itself.
  const void* drag_ = nullptr;  // identity only, never dereferenced
  std::vector<std::string> drag_paths_;
  bool drag_has_data_ = false;
  bool drag_dropped_ = false;
};

// The union of `rects` (physical pixels) in GDK's window coordinates at
// `scale`; null with an English error text when cairo fails.
cairo_region_t* window_region(const std::vector<windows::PhysicalRect>& rects, int scale,
                              std::string& error);

// Sets the bounding shape of `window`'s own window `gdk` (null: none) and
// gets it onto the screen.
void set_window_shape(GtkWidget* window, GdkWindow* gdk, const cairo_region_t* region);

// True for a URI of our page origin ("qev-app://localhost/...").
bool is_our_page(const char* uri);

}  // namespace qev::app::surface::webkit
