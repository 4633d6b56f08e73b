#pragma once
// The shell over GTK 3 and WebKitGTK 4.1: one window and one web view per
// label, each view with its own user content manager, so every call from a
// page is known by its window. Pages come from the page scheme; only a view
// whose committed page has our origin may call commands or receive events.
#include <memory>
#include <thread>

#include <webkit2/webkit2.h>

#include "qev/app/surface/pages.hpp"
#include "qev/app/surface/shell.hpp"

namespace qev::app::surface {

class WebkitShell final : public Shell {
 public:
  // Initialises GTK on this thread (the main thread); an error without a display.
  static tavro::support::Result<std::unique_ptr<WebkitShell>, std::string> create(
      PageSource pages = embedded_page);
  // Sets what the web engine reads from the environment, for this process and
  // the engine's own. `create` does it too; a program calls it first, before
  // any thread starts, as changing the environment races with reading it.
  static void prepare_environment();
  ~WebkitShell() override;

  VoidResult create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  VoidResult show(std::string_view label) override;
  VoidResult hide(std::string_view label) override;
  VoidResult close(std::string_view label) override;
  VoidResult unminimize(std::string_view label) override;
  VoidResult focus(std::string_view label) override;
  VoidResult show_without_focus(std::string_view label) override;
  std::vector<windows::Monitor> monitors() const override;
  std::optional<windows::Monitor> monitor_of(std::string_view label) const override;
  std::optional<windows::Point> pointer_position() const override;
  std::optional<windows::Monitor> monitor_at(windows::Point point) const override;
  std::optional<windows::Monitor> primary_monitor() const override;
  std::optional<std::string> page_address(std::string_view label) const override;
  bool is_visible(std::string_view label) const override;
  VoidResult run_script(std::string_view label, const std::string& script) override;
  std::optional<windows::PhysicalRect> window_rect(std::string_view label) const override;
  VoidResult set_region(std::string_view label,
                        const std::vector<windows::PhysicalRect>& rects) override;
  tavro::support::Result<bool, std::string> set_drawn_area(
      std::string_view label, const std::vector<windows::PhysicalRect>& rects) override;
  std::optional<windows::Monitor> pointer_monitor() const override;
  std::unique_ptr<windows::GeometryWindow> geometry_window(std::string_view label) override;
  VoidResult set_inner_size(std::string_view label, double width, double height) override;
  VoidResult set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  VoidResult set_physical_size(std::string_view label, std::uint32_t width,
                               std::uint32_t height) override;
  VoidResult set_click_through(std::string_view label, bool through) override;
  VoidResult stack_above(std::string_view label, bool follow,
                         std::optional<std::uint64_t> target) override;
  // The label of the window that shows `view`; empty for a view of no window.
  std::string label_of(WebKitWebView* view) const;
  VoidResult deliver_event(std::string_view name, const std::string& payload) override;
  void post_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void set_call_handler(std::function<void(commands::Call)> handler) override;
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override;
  void set_run_event_handler(std::function<void(RunEvent&)> handler) override;
  void request_exit(std::optional<int> code) override;
  int run() override;

  // For tests: the web context (to register further schemes), a window's view
  // and its content manager (to add a reporting message handler).
  WebKitWebContext* web_context() const;
  WebKitWebView* view(std::string_view label) const;
  WebKitUserContentManager* content_manager(std::string_view label) const;
  // Loads another URI into a window's view.
  void navigate(std::string_view label, const std::string& uri);

  struct Impl;

 private:
  explicit WebkitShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script every view gets at document start: `window.qev.invoke(name,
// args)` gives a promise of the answer (rejected with the error text), and
// `window.qev.listen(name, fn)` receives events as {event, payload}.
extern const char* const kBridgeScript;

}  // namespace qev::app::surface
