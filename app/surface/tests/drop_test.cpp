// Files dragged onto a page of the WebKitGTK shell (run under Xvfb): a GTK
// drag source in this process offers a URI list, and the pointer is moved
// and pressed through XTest as a user's hand would, so the drop travels the
// X server's drag-and-drop protocol into the real web view.
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qev/app/surface/webkit_shell.hpp"

// Last: Xlib's macros clash with names of the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace qev::app::surface {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDropHtml = R"html(<!doctype html>
<meta charset="utf-8">
<body style="margin:0;width:100vw;height:100vh"></body>
<script src="drop.js"></script>
)html";

constexpr const char* kDropJs = R"js('use strict';
const report = (what, value) =>
  window.webkit.messageHandlers.report.postMessage(JSON.stringify({what, value}));
let domDrops = 0;
let domEnters = 0;
window.addEventListener('drop', () => report('dom drop', ++domDrops));
// The view lets the page see a drag once it holds the offered data.
window.addEventListener('dragenter', (e) => {
  if (e.target === document.documentElement) report('dom enter', ++domEnters);
});
window.qev.listen('qev://drag-drop', (e) => report('drop', {paths: e.payload.paths}));
report('ready', true);
)js";

std::optional<Page> drop_pages(std::string_view path) {
  auto bytes = [](const char* text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text),
                                         std::strlen(text));
  };
  if (path == "/drop.html") return Page{content_type_for(path), bytes(kDropHtml)};
  if (path == "/drop.js") return Page{content_type_for(path), bytes(kDropJs)};
  return std::nullopt;
}

// What another application offers: local files, one with an escaped space,
// a web address and a file of another host (neither is a local path).
const char* const kOffered[] = {"file:///tmp/qev%20drop/first.txt", "https://example.invalid/page",
                                "file://otherhost/etc/hostname", "file:///tmp/second", nullptr};

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  static_cast<std::vector<json>*>(data)->push_back(json::parse(text));
  g_free(text);
}

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set_uris(data, const_cast<gchar**>(kOffered));
}

class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = WebkitShell::create(drop_pages);
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    shell_->set_window_event_handler([this](const WindowEvent& e) {
      if (e.kind == WindowEventKind::FilesDropped) drops_.push_back(e);
    });
    WindowSpec spec;
    spec.label = "pill";
    spec.page = "/drop.html";
    spec.width = 300;
    spec.height = 300;
    spec.visible = false;
    ASSERT_TRUE(shell_->create_window(spec));
    WebKitUserContentManager* ucm = shell_->content_manager("pill");
    g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), &reports_);
    webkit_user_content_manager_register_script_message_handler(ucm, "report");
    ASSERT_TRUE(shell_->set_outer_position("pill", 400, 0));
    ASSERT_TRUE(shell_->show("pill"));

    // The drag source: a plain GTK window at the left.
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source_), 200, 200);
    gtk_window_move(GTK_WINDOW(source_), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source_), box);
    const GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), nullptr);
    // A drag let go where nothing takes it ends at once, without GTK's slide back.
    g_signal_connect(box, "drag-failed",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_widget_show_all(source_);
    ASSERT_FALSE(wait_report("ready").is_null()) << "the page never loaded";
    pump(300ms);  // both windows mapped where they were put
  }
  void TearDown() override {
    if (source_) gtk_widget_destroy(source_);
    shell_.reset();
  }

  static void pump(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  json wait_report(const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& r : reports_)
        if (r["what"] == what) return r["value"];
      pump(10ms);
    }
    return nullptr;
  }
  // Whether the page reported `what` with a count of at least `n`, running
  // the main loop for at most 30 s.
  bool wait_count(const std::string& what, int n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& r : reports_)
        if (r["what"] == what && r["value"].is_number() && r["value"].get<int>() >= n) return true;
      pump(10ms);
    }
    return false;
  }
  // Presses on the source, moves across to (x, y) in steps, waits until the
  // page sees the drag (its `enters`th), optionally goes back onto the
  // source, and lets go.
  void drag_to(int x, int y, int enters, bool back) {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const auto move = [&](int to_x, int to_y) {
      XTestFakeMotionEvent(d, -1, to_x, to_y, CurrentTime);
      XFlush(d);
      pump(30ms);
    };
    move(100, 100);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    pump(100ms);
    for (int i = 1; i <= 20; ++i) move(100 + (x - 100) * i / 20, 100 + (y - 100) * i / 20);
    EXPECT_TRUE(wait_count("dom enter", enters)) << "the page never saw the drag";
    if (back)
      for (int i = 19; i >= 0; --i) move(100 + (x - 100) * i / 20, 100 + (y - 100) * i / 20);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    pump(300ms);  // the drag ends before anything else is pressed
  }

  std::unique_ptr<WebkitShell> shell_;
  GtkWidget* source_ = nullptr;
  std::vector<json> reports_;
  std::vector<WindowEvent> drops_;
};

TEST_F(Drops, FilesLetGoOverAPageReachTheShellAndThePage) {
  // Carried over the page and back: nothing is dropped there.
  drag_to(550, 150, 1, true);
  // Then let go over the page.
  drag_to(550, 150, 2, false);
  const json drop = wait_report("drop");
  ASSERT_FALSE(drop.is_null()) << "the page heard no drop";
  const std::vector<std::string> local{"/tmp/qev drop/first.txt", "/tmp/second"};
  EXPECT_EQ(drop["paths"], json(local));
  ASSERT_EQ(drops_.size(), 1u) << "only the drop counts, not the drag that passed";
  EXPECT_EQ(drops_[0].label, "pill");
  EXPECT_EQ(drops_[0].paths, local);
  EXPECT_EQ(wait_report("dom drop"), 1) << "the page saw the drop itself once";
  // The view kept its page: the files were not opened in it.
  pump(300ms);
  EXPECT_TRUE(
      std::string_view(webkit_web_view_get_uri(shell_->view("pill"))).starts_with("qev-app://"))
      << webkit_web_view_get_uri(shell_->view("pill"));
}

}  // namespace
}  // namespace qev::app::surface
