// The command bridge and events through real WebKitGTK views (run under Xvfb).
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_page.hpp"
#include "page_driver.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface {
namespace {

using nlohmann::json;

// Reports each variable as unset, so the environment of the machine does not steer the app under
// test.
class NoEnv final : public media::EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
};

// The spans point into string literals, which live as long as the program, so nothing is copied or
// freed. strlen leaves the closing zero byte out of the page.
std::optional<Page> test_pages(std::string_view path) {
  auto bytes = [](const char* text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text),
                                         std::strlen(text));
  };
  if (path == "/test.html") return Page{content_type_for(path), bytes(testing::kTestHtml)};
  if (path == "/test.js") return Page{content_type_for(path), bytes(testing::kTestJs)};
  return std::nullopt;
}

void serve_foreign(WebKitURISchemeRequest* request, gpointer) {
  // The literal is static, so the stream needs no function to free it. The request takes its own
  // reference to the stream, and the one made here is given back below.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      testing::kForeignHtml, static_cast<gssize>(std::strlen(testing::kForeignHtml)), nullptr);
  webkit_uri_scheme_request_finish(
      request, stream, static_cast<gint64>(std::strlen(testing::kForeignHtml)), "text/html");
  g_object_unref(stream);
}

// The web engine's page processes among this process's children.
std::size_t web_processes() {
  std::size_t n = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no such file, and a process may end between the listing
    // and the read; both are skipped.
    if (!std::getline(stat, line)) continue;
    // A stat line reads like "42 (name) S 17 ...". The name may itself contain spaces or brackets,
    // so it ends at the last closing bracket; two characters further on, the state S and then the
    // parent 17 are read.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    // The kernel cuts process names to 15 characters, so "WebKitWebProcess" appears here without
    // its last letter.
    if (parent == self && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      ++n;
  }
  return n;
}

struct Reports {
  std::vector<std::pair<std::string, json>> items;  // (window, report)
};

// One handler serves all windows; the label that open stored on the content manager tells which
// one is reporting. The text is the page's JSON string and belongs to this function, hence the
// g_free.
void on_report(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
  auto* reports = static_cast<Reports*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(ucm), "label"));
  reports->items.emplace_back(label ? label : "", json::parse(text));
  g_free(text);
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = WebkitShell::create(test_pages);
    // A failed assertion returns from SetUp here, before the missing shell would be used.
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(std::make_shared<state::AppState>(
        state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{})));
    WebKitWebContext* context = shell_->web_context();
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "other");
    webkit_web_context_register_uri_scheme(context, "other", serve_foreign, nullptr, nullptr);

    bind_shell_commands(app_, dispatch_);
    dispatch_.bind("join", [](commands::Call call) {
      auto input = commands::arg<std::string>(call, "input");
      if (!input) return call.reply.fail(input.error());
      call.reply.ok("joined " + *input);
    });
    dispatch_.bind("update_settings", [](commands::Call call) { call.reply.ok(true); });
    // The call is destroyed on return with its reply unused, which the page sees as an error and
    // not as a promise left open.
    dispatch_.bind("leave", [](commands::Call) {});  // never answers
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. The byte 255 is not valid UTF-8 either, so it shows that the answer is not handled as
    // text.
    dispatch_.bind("whats_new_media",
                   [](commands::Call call) { call.reply.ok_bytes(std::string("\0\x01\xff", 3)); });
    dispatch_.bind("send_contact_chat", [this](commands::Call call) {
      // Tasks start in any order: the answer to n=2 is given first, then n=1's.
      const std::size_t slot = call.args.value("n", 0) == 2 ? 1 : 0;
      // The two calls may run on different runtime threads. The first to arrive only parks itself
      // and returns; the second finds both slots filled and answers for both.
      std::unique_lock lock(held_mutex_);
      held_[slot] = std::make_unique<commands::Call>(std::move(call));
      if (!held_[0] || !held_[1]) return;
      auto first = std::move(held_[0]);
      auto second = std::move(held_[1]);
      // Both calls are now owned by this thread, so the lock need not be held while answering and
      // sleeping.
      lock.unlock();
      second->reply.ok(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      first->reply.ok(1);
    });
    shell_->set_call_handler([this](commands::Call call) { dispatch_.handle(std::move(call)); });
  }
  void TearDown() override { testing::close_windows(app_, rt_, 4, shell_); }

  // An assertion that fails in here only leaves this helper; the test body goes on and then fails
  // at its own wait for a report.
  void open(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    spec.page = "/test.html";
    ASSERT_TRUE(shell_->create_window(spec));
    WebKitUserContentManager* ucm = shell_->content_manager(label);
    // The content manager gets its own copy of the label and frees it with g_free, so it does not
    // depend on the caller's string.
    g_object_set_data_full(G_OBJECT(ucm), "label", g_strdup(label.c_str()), g_free);
    // The part after "::" must equal the handler name registered below, or the page's messages
    // would not reach on_report. Both are in place before wait_for next runs the main loop.
    g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), &reports_);
    webkit_user_content_manager_register_script_message_handler(ucm, "report");
  }

  // The report `what` from `label`, running the main loop for at most a minute.
  json wait_for(const std::string& label, const std::string& what) {
    // Gives null when the time is up, so callers check is_null before reading fields. Reports are
    // kept and the first match wins: waiting twice for the same name in one window returns the old
    // report again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [from, r] : reports_.items)
        if (from == label && r["what"] == what) return r["value"];
      g_main_context_iteration(nullptr, TRUE);
    }
    return nullptr;
  }

  // The runtime and the environment come before the app that is built on them, so they are also
  // destroyed after it.
  Runtime rt_{4};
  NoEnv env_;
  App app_{rt_, env_};
  // Jobs go to the runtime, so the bound handlers run off the main thread and their answers have
  // to cross back to the page.
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<WebkitShell> shell_;
  Reports reports_;
  std::mutex held_mutex_;
  std::unique_ptr<commands::Call> held_[2];
};

// Both windows load the same page and make the same calls, so differences between their reports
// come from the window label alone.
TEST_F(Bridge, CallsPerWindowWithTheirAnswers) {
  open("panel");
  open("settings");
  const json panel = wait_for("panel", "calls");
  ASSERT_FALSE(panel.is_null()) << "the panel page never reported";
  EXPECT_EQ(panel["snapshot"]["ok"]["revision"], 1);
  EXPECT_EQ(panel["snapshot"]["ok"]["shell"]["os"], "linux");
  // Counts the top-level fields of the snapshot; a field added to or removed from it changes this
  // number.
  EXPECT_EQ(panel["snapshot"]["ok"].size(), 27u) << "the whole document reaches the page";
  EXPECT_TRUE(panel["snapshot"]["ok"]["recordingConsent"].is_null());
  EXPECT_EQ(panel["snapshot"]["ok"]["updates"]["version"], "0.19.2");
  EXPECT_EQ(panel["joinOk"]["ok"], "joined abc");
  EXPECT_EQ(panel["joinMissing"]["err"],
            "invalid args `input` for command `join`: command join missing required key input");
  // The page sent the number 5 where a string is wanted. The error names the argument, the command
  // and the value found.
  EXPECT_EQ(
      panel["joinWrong"]["err"],
      "invalid args `input` for command `join`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(panel["muted"]["err"], "Command set_muted not allowed by ACL");
  // Command names are matched with their case: "Join" is refused although "join" is allowed in
  // this window.
  EXPECT_EQ(panel["capital"]["err"], "Command Join not allowed by ACL");
  // The command is bound for the whole app and succeeds in the settings window below; here the
  // window's permissions refuse it.
  EXPECT_EQ(panel["settings"]["err"], "Command update_settings not allowed by ACL");
  EXPECT_EQ(panel["never"]["err"], "Command leave ended without an answer");
  EXPECT_EQ(panel["first"], json({{"ok", 1}})) << panel.dump();
  EXPECT_EQ(panel["second"], json({{"ok", 2}}));
  // The page asked for 1 and then 2 but was answered 2 and then 1, and each promise above still
  // got its own value.
  EXPECT_EQ(panel["order"], json::array({2, 1})) << "answers arrive in the order they are given";
  EXPECT_FALSE(panel["inlineRan"]) << "the content-security policy refuses inline scripts";

  const json settings = wait_for("settings", "calls");
  ASSERT_FALSE(settings.is_null());
  EXPECT_EQ(settings["snapshot"]["ok"]["revision"], 1);
  EXPECT_EQ(settings["joinOk"]["err"], "Command join not allowed by ACL");
  // The same message as for the valid call: permission is checked before the arguments are read,
  // so a refused window learns nothing about them.
  EXPECT_EQ(settings["joinMissing"]["err"], "Command join not allowed by ACL");
  EXPECT_EQ(settings["settings"]["ok"], true);
  EXPECT_EQ(settings["media"], json({{"buffer", true}, {"bytes", {0, 1, 255}}}))
      << "raw bytes arrive as an ArrayBuffer";
  EXPECT_EQ(web_processes(), 1u) << "both windows' pages run in one web process";
}

TEST_F(Bridge, EventsFromAWorkerArriveInOrder) {
  open("panel");
  // The page registers its toast listener before it starts its calls, so once this report is in,
  // no event is sent too early to be heard.
  ASSERT_FALSE(wait_for("panel", "calls").is_null());
  constexpr int kCount = 300;
  // Emits from a thread of its own while wait_for runs the main loop here, so the events have to
  // be handed over between threads.
  std::thread worker([this] {
    // Only the event with n = 299 has last set, and it makes the page send everything gathered so
    // far.
    for (int i = 0; i < kCount; ++i)
      app_.events().emit_event("qev://toast", {{"n", i}, {"last", i == kCount - 1}});
  });
  const json got = wait_for("panel", "events");
  worker.join();
  ASSERT_TRUE(got.is_array());
  // The size is checked first: a lost or doubled event shows here, and the loop then compares
  // position by position, so 300 events must read 0 to 299.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(Bridge, ANavigatedPageCallsNothingAndHearsNothing) {
  open("panel");
  ASSERT_FALSE(wait_for("panel", "calls").is_null());
  // The view and its label stay the same; only the page inside changes. A permission tied to the
  // label alone would still let this page call.
  shell_->navigate("panel", "other://localhost/foreign.html");
  const json foreign = wait_for("panel", "foreign");
  ASSERT_FALSE(foreign.is_null()) << "the foreign page never reported";
  EXPECT_EQ(foreign["err"], "Command get_snapshot not allowed by ACL");
  app_.events().emit_event("qev://toast", {{"n", 7}});
  // Evaluated straight into the view, after the event would have been.
  shell_->post_main([this] {
    webkit_web_view_evaluate_javascript(shell_->view("panel"), "window.reportEvents()", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  const json heard = wait_for("panel", "foreign events");
  // An empty array means the page answered and had heard nothing. A null would mean that it did
  // not answer, which proves nothing, so the two are told apart.
  ASSERT_TRUE(heard.is_array());
  EXPECT_TRUE(heard.empty()) << heard.dump();
}

// Notes every navigation a view is asked to decide on.
gboolean note_navigation(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
  // For this signal the values are the view, the decision and the decision type. Other decisions,
  // such as those on responses, are passed over. Returning TRUE keeps the hook installed; FALSE
  // would remove it after this call.
  if (count < 3 || g_value_get_enum(&params[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  static_cast<std::vector<std::string>*>(data)->emplace_back(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return TRUE;
}

// Only the shell moves a view off our pages: the page itself (or a file let
// go over it that it did not take) stays where it is and keeps hearing events.
TEST_F(Bridge, APageDoesNotLeaveOurOriginByItself) {
  open("panel");
  ASSERT_FALSE(wait_for("panel", "calls").is_null());
  std::vector<std::string> asked;
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // A handler that settles the decision ends the emission, so one connected later might not be
  // called. An emission hook sees the request all the same.
  const gulong hook = g_signal_add_emission_hook(signal, 0, note_navigation, &asked, nullptr);
  const std::string foreign = "other://localhost/foreign.html";
  // The script runs inside the page, so the move counts as the page's own and not as one made
  // through the shell's navigate.
  webkit_web_view_evaluate_javascript(shell_->view("panel"),
                                      ("location.href = '" + foreign + "'").c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  // Waits until the engine has really asked about the foreign address. Without this the checks
  // below could pass simply because the attempt had not been made yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::find(asked.begin(), asked.end(), foreign) == asked.end() &&
         std::chrono::steady_clock::now() < until)
    g_main_context_iteration(nullptr, TRUE);
  // The hook writes into the local vector, so it must go before the vector does. It is removed
  // ahead of the assertion, which may return from the test.
  g_signal_remove_emission_hook(signal, hook);
  ASSERT_NE(std::find(asked.begin(), asked.end(), foreign), asked.end());
  // One event that is both first and last makes the page report [0] straight away, which shows
  // that its script is still running and listening.
  app_.events().emit_event("qev://toast", {{"n", 0}, {"last", true}});
  EXPECT_EQ(wait_for("panel", "events"), json::array({0}));
  EXPECT_FALSE(webkit_web_view_is_loading(shell_->view("panel")));
  // Checked after the event has made its way through the page, so the refused move has had time to
  // show.
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->view("panel")), "qev-app://localhost/test.html");
}

// The panel page of web/, embedded at build time, draws the snapshot it asked for.
TEST(Pages, ThePanelPageShowsTheVersion) {
  auto made = WebkitShell::create(embedded_page);
  ASSERT_TRUE(made) << made.error();
  auto shell = std::move(made).value();
  Runtime rt(1);
  NoEnv env;
  App app(rt, env);
  app.attach_shell(shell.get());
  app.managed().manage(std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{})));
  commands::Dispatch dispatch([&rt](std::function<void()> job) { rt.spawn(std::move(job)); });
  bind_shell_commands(app, dispatch);
  shell->set_call_handler([&](commands::Call call) { dispatch.handle(std::move(call)); });
  WindowSpec spec;
  spec.label = "panel";
  spec.page = "/panel.html";
  ASSERT_TRUE(shell->create_window(spec));

  // Lives on the stack and is passed to the callback as a raw pointer, so each round waits for
  // done before probe may be reused or go away.
  struct Probe {
    std::string text;
    bool done = false;
  } probe;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The page draws the version only after its snapshot call is answered, so its text is read again
  // and again until it fits or a minute has passed.
  while (probe.text != "0.19.2" && std::chrono::steady_clock::now() < until) {
    probe.done = false;
    // While the element is missing, the `?.` gives undefined and String turns it into "undefined",
    // so the round ends without a script error and the loop goes on.
    webkit_web_view_evaluate_javascript(
        shell->view("panel"), "String(document.getElementById('version')?.textContent)", -1,
        nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Probe*>(data);
          // A failed evaluation gives null and leaves the earlier text in place.
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                       result, nullptr)) {
            char* s = jsc_value_to_string(v);
            p->text = s;
            g_free(s);
            g_object_unref(v);
          }
          // Set on success and failure alike, because the inner loop waits for nothing else.
          p->done = true;
        },
        &probe);
    while (!probe.done) g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_EQ(probe.text, "0.19.2");
  // The shell was declared before the app and the dispatch and would outlive both, while its call
  // handler refers to the dispatch; so the window is closed while they still exist.
  testing::close_windows(app, rt, 1, shell);
}

}  // namespace
}  // namespace qev::app::surface
