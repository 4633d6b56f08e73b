// The frame scheme through a real WebKitGTK view (run under Xvfb), and our
// share page pulling its pictures through it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "frames_fixture.hpp"
#include "page_driver.hpp"
#include "qev/app/frames/webkit_scheme.hpp"
#include "webkit_page.hpp"

namespace qev::app::frames {
namespace {

const media::FrameRole kCam{media::FrameKind::Camera, std::nullopt};
// page_query() sets this one not live, so that pulling it is answered as idle.
const media::FrameRole kScreen{media::FrameKind::Screen, std::string("share")};

// Callbacks write here through a raw pointer given as user data, so it must stay at one address
// while the view can still call back.
struct PageRun {
  GMainLoop* loop = nullptr;
  std::string report;
  std::vector<std::optional<std::string>> probe_origins;
};

// Our own pages, served from the sources.
void serve_web(WebKitURISchemeRequest* request, gpointer) {
  // The path keeps its leading slash and is therefore appended to the directory without a
  // separator.
  const std::string name = webkit_uri_scheme_request_get_path(request);
  SchemeResponse r;
  std::ifstream in(std::string(QEV_WEB_DIR) + name, std::ios::binary);
  // A name containing ".." gets the same 404 as a file that cannot be opened, even if the stream
  // did open.
  if (name.find("..") != std::string::npos || !in) {
    r.status = 404;
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    r.body.assign(body.begin(), body.end());
    // Chosen by suffix: whatever is neither script nor style sheet is sent as HTML.
    const char* type = name.ends_with(".js")    ? "text/javascript"
                       : name.ends_with(".css") ? "text/css"
                                                : "text/html";
    r.headers.emplace_back("content-type", type);
  }
  webkit_responder(request).respond(std::move(r));
}

// The probe page at /index.html, else our own pages.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  // Both qev-app and other are served from here, so the same probe page can run under two origins.
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) != "/index.html")
    return serve_web(request, nullptr);
  SchemeResponse r;
  r.headers.emplace_back("content-type", "text/html");
  // strlen leaves the terminating zero out of the body.
  r.body.assign(testing::kProbePage, testing::kProbePage + std::strlen(testing::kProbePage));
  webkit_responder(request).respond(std::move(r));
}

// Records the origin WebKit hands to a scheme handler.
void serve_probe(WebKitURISchemeRequest* request, gpointer data) {
  // One entry per request. The tests expect exactly one, which also shows that the page's script
  // ran.
  static_cast<PageRun*>(data)->probe_origins.push_back(scheme_request_from_webkit(request).origin);
  SchemeResponse r;
  // Lets pages of either origin read this answer, so the probe succeeds on the foreign page too.
  r.headers.emplace_back("access-control-allow-origin", "*");
  webkit_responder(request).respond(std::move(r));
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<PageRun*>(data);
  // The returned string belongs to the caller: it is copied into the report, then freed with
  // g_free.
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  run->report = text;
  g_free(text);
  // Ends the g_main_loop_run() in load(), which is waiting for this message.
  g_main_loop_quit(run->loop);
}

// Gives each test a fresh web view in its own context, with the page schemes, the probe and the
// frame scheme registered. A test calls page_query() to create the subscriptions and passes the
// result to load(), which runs the main loop until the page reports.
class FramesWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check returns false where gtk_init would end the process. A failed ASSERT skips the
    // test body but not TearDown(), hence the null checks there.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"qev-app", "other", "probe"}) {
      // Secure keeps requests between these schemes from counting as mixed content, and CORS
      // enabled lets a page fetch them across origins.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context_, "qev-app", serve_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context_, "other", serve_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context_, "probe", serve_probe, &run_, nullptr);
    // The view counts as window "main" whatever page it shows. Subscriptions made for "other" are
    // therefore not its own and must be answered with 403.
    register_frames_scheme(context_, rt_.state, [](WebKitWebView*) { return std::string("main"); });
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), &run_);
    webkit_user_content_manager_register_script_message_handler(ucm, "report");
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm, nullptr));
    // The view holds its own reference, so ours is dropped.
    g_object_unref(ucm);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    // Destroying the window takes the view with it, before the context reference is released.
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  // Loads the page and waits for its report (at most a minute).
  nlohmann::json load(const std::string& uri) {
    run_.loop = g_main_loop_new(nullptr, FALSE);
    // Cleared so that an empty report after the loop can only mean that time ran out.
    run_.report.clear();
    const guint timeout = g_timeout_add_seconds(
        60,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        run_.loop);
    webkit_web_view_load_uri(view_, uri.c_str());
    g_main_loop_run(run_.loop);
    g_source_remove(timeout);
    g_main_loop_unref(run_.loop);
    // A null value tells the caller that no report came, and tests must check it before looking up
    // entries.
    if (run_.report.empty()) return nullptr;
    nlohmann::json out;
    // Turns the array into an object keyed by probe name, so the tests do not depend on the
    // position of an entry.
    for (auto& entry : nlohmann::json::parse(run_.report))
      out[entry["name"].get<std::string>()] = entry;
    return out;
  }

  // Creates one subscription for each id the probe page needs: the window's own camera, another
  // window's camera, and the window's screen, which is not live.
  std::string page_query() {
    const auto own = rt_.hub->subscribe({"main", kCam, 32, 24, 30}).value();
    const auto other = rt_.hub->subscribe({"other", kCam, 32, 24, 30}).value();
    const auto idle = rt_.hub->subscribe({"main", kScreen, 32, 24, 30}).value();
    rt_.hub->set_live(kScreen, false);
    // Exactly one picture is published: the frame probe gets it and the pending probe after it
    // finds none. It is 64x48, while the subscriptions ask for 32x24.
    rt_.hub->publish(kCam, testing::grey(64, 48));
    return "?own=" + std::to_string(own) + "&other=" + std::to_string(other) +
           "&idle=" + std::to_string(idle);
  }

  testing::FramesRuntime rt_;
  PageRun run_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(FramesWebKit, AnswersOurOwnPage) {
  const auto r = load("qev-app://localhost/index.html" + page_query());
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  ASSERT_EQ(run_.probe_origins.size(), 1u);
  EXPECT_EQ(run_.probe_origins[0], "qev-app://localhost")
      << "WebKit passes the page's origin to scheme handlers";

  EXPECT_EQ(r["hello"]["status"], 200);
  EXPECT_EQ(r["hello"]["type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(r["hello"]["text"].get<std::string>())["ws"], nullptr);
  for (auto [name, status] : {std::pair{"post", 405},
                              {"head", 405},
                              {"path", 404},
                              {"query", 400},
                              {"not owner", 403},
                              {"gone", 410}}) {
    // These statuses are readable because our own origin is allowed. The refusals carry no body,
    // hence the length of 0.
    EXPECT_EQ(r[name]["status"], status) << name << ": " << r[name].dump();
    EXPECT_EQ(r[name]["len"], 0) << name;
  }
  EXPECT_EQ(r["idle"]["status"], 204);
  EXPECT_EQ(r["idle"]["state"], "idle");
  EXPECT_EQ(r["pending"]["status"], 204);
  EXPECT_EQ(r["pending"]["state"], "pending");
  EXPECT_EQ(r["frame"]["status"], 200);
  EXPECT_EQ(r["frame"]["type"], "application/octet-stream");
  // A delivered picture has no state header: get() returns null in the page and stays null in the
  // JSON.
  EXPECT_EQ(r["frame"]["state"], nullptr);
  EXPECT_EQ(r["frame"]["magic"], "QEVF");
  // 32 * 24 * 4 = 3072 bytes of RGBA after the header, which is the subscribed size and not the
  // published 64x48.
  EXPECT_EQ(r["frame"]["len"], media::kPacketHeaderSize + 32 * 24 * 4);
}

TEST_F(FramesWebKit, RefusesForeignPages) {
  // Same page and same subscriptions as in the test before; what differs is the scheme and so the
  // origin.
  const auto r = load("other://localhost/index.html" + page_query());
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  ASSERT_EQ(run_.probe_origins.size(), 1u);
  EXPECT_EQ(run_.probe_origins[0], "other://localhost");
  // Refused with 403 and without access-control-allow-origin: the page sees no answer at all.
  for (const char* name : {"hello", "frame", "pending", "not owner"})
    EXPECT_TRUE(r[name].contains("error")) << name << ": " << r[name].dump();
}

// Stands in for window.qev and counts fetches of qev-frames: URLs before passing them on. The word
// SUBSCRIPTION is a placeholder that must be replaced before the script runs. The sharer 'bbbb'
// has to match the role in ShareWebKit::viewed.
constexpr const char* kShareBridge = R"js((() => {
window.pulls = 0;
const realFetch = window.fetch.bind(window);
window.fetch = (url, init) => {
  if (String(url).startsWith('qev-frames:')) window.pulls++;
  return realFetch(url, init);
};
const snapshot = {revision: 1, me: {id: 'aaaa'}, join: {state: 'inCall'},
                  share: {state: 'viewing', sharer: 'bbbb', id: 7, marks: 'off'},
                  roster: [{id: 'bbbb', name: 'Bo'}]};
window.qev = {
  listen() {},
  invoke(name) {
    if (name === 'get_snapshot') return Promise.resolve(snapshot);
    if (name === 'frame_subscribe') return Promise.resolve({id: SUBSCRIPTION});
    return Promise.resolve(null);
  },
};
})();
)js";

class ShareWebKit : public FramesWebKit {
 protected:
  const media::FrameRole viewed{media::FrameKind::Screen, std::string("bbbb")};
  // Loads the share page viewing `viewed` through a stand-in for the
  // application's bridge, which counts the frame pulls.
  void load_share_page() {
    // Subscribed at 64x48, the size of the pictures the tests publish and the size they expect the
    // page to show.
    const auto id = rt_.hub->subscribe({"main", viewed, 64, 48, 30}).value();
    std::string bridge = kShareBridge;
    // 12 is the length of "SUBSCRIPTION". Just the first occurrence is replaced, so the script may
    // contain the word once.
    bridge.replace(bridge.find("SUBSCRIPTION"), 12, std::to_string(id));
    // Injected at document start, so window.qev and the counting fetch exist before the page's own
    // scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    webkit_user_script_unref(script);
    webkit_web_view_load_uri(view_, "qev-app://localhost/share.html");
  }
};

// A paused share answers the page's pulls at once: the page looks again
// after a pause instead of asking over and over, and shows the picture once
// the share goes on.
TEST_F(ShareWebKit, ThePageWaitsBetweenLooksAtAPausedShare) {
  // Set before the page loads, so that its first pull already meets a paused share.
  rt_.hub->set_live(viewed, false);
  load_share_page();
  using surface::testing::eval;
  // Counting starts once the note is shown, which leaves the pulls made while loading out of the
  // difference.
  ASSERT_TRUE(surface::testing::page_shows(view_, "document.getElementById('note').textContent",
                                           "Die Freigabe ist gerade angehalten."));
  const int before = eval(view_, "window.pulls").get<int>();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  surface::testing::until([&] { return std::chrono::steady_clock::now() > until; });
  // Up to 6 pulls in 800 ms allow for one about every 130 ms; a page that pulled again straight
  // after each answer would exceed that.
  EXPECT_LE(eval(view_, "window.pulls").get<int>() - before, 6) << "pulls of an idle share";

  rt_.hub->set_live(viewed, true);
  rt_.hub->publish(viewed, testing::grey(64, 48));
  EXPECT_TRUE(surface::testing::page_shows(view_, "window.qevShare.size()", {64, 48}));
}

// With every pull slot taken the page is turned away; it asks again and
// shows the picture once a slot is free.
TEST_F(ShareWebKit, APageTurnedAwayAsksAgain) {
  // Takes slots until none is left and counts them, so that exactly as many are given back below.
  int taken = 0;
  while (rt_.state->try_begin_pull()) ++taken;
  // Published before the page's subscription exists and not repeated, so this earlier picture is
  // the one the page must end up showing.
  rt_.hub->publish(viewed, testing::grey(64, 48));
  load_share_page();
  // All slots are still held here, so a second pull can only follow one that brought no picture.
  ASSERT_TRUE(surface::testing::page_shows(view_, "window.pulls >= 2", true));
  for (int i = 0; i < taken; ++i) rt_.state->end_pull();
  EXPECT_TRUE(surface::testing::page_shows(view_, "window.qevShare.size()", {64, 48}));
}

}  // namespace
}  // namespace qev::app::frames
