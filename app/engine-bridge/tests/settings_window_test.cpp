// The settings window with its own page in real WebKitGTK views under Xvfb:
// opened on a tab, told another, a changed setting saved to settings.json,
// outside texts shown as text, the device inventories following the window,
// and its size kept per monitor in window-sizes.json; the release notes
// brought forward only when the application asks; the update road, the
// music models, the curtain's own apps, the identity, the TURN credential and
// the links, each through what the page sends and what it shows.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "page_driver.hpp"
#include "qev/app/diagnostics/diagnostics.hpp"
#include "qev/app/diagnostics/links.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/models/commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/settings_window.hpp"
#include "qev/app/surface/startup.hpp"
#include "qev/app/surface/webkit_shell.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;
namespace sw = surface::settings_window;
using nlohmann::json;
using surface::testing::until;

constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsWindow : public ::testing::Test {
 protected:
  // True where the test runs on the engine bridge's own start (its settings
  // store, memory secret store and call service) instead of a bare store.
  virtual bool with_bridge() const { return false; }

  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    auto made = surface::WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    if (with_bridge()) {
      bridge_->register_state(app_);
      auto started = bridge_->setup(app_);
      ASSERT_TRUE(started) << started.error();
      models::manage_models(app_, "https://models.invalid/none");
      models::bind_model_commands(app_, dispatch_, "app.qev.test");
    } else {
      auto store = settings_store::Store::open(root_ / "config", root_ / "data");
      ASSERT_TRUE(store) << store.error().text();
      app_.managed().manage(std::make_shared<SettingsStoreSlot>(std::move(store).value()));
    }
    panel_.register_state(app_);
    settings_.register_state(app_);
    auto registry = std::make_shared<surface::ModuleRegistry>();
    for (surface::SurfaceModule* m : {static_cast<surface::SurfaceModule*>(&panel_),
                                      static_cast<surface::SurfaceModule*>(&settings_)})
      registry->modules.push_back(
          std::shared_ptr<surface::SurfaceModule>(m, [](surface::SurfaceModule*) {}));
    app_.managed().manage(registry);
    surface::bind_shell_commands(app_, dispatch_);
    bind_settings_commands(app_, dispatch_);
    dispatch_.bind("check_for_updates", [](commands::Call call) { call.reply.fail(kHostile); });
    shell_->set_call_handler([this](commands::Call call) { dispatch_.handle(std::move(call)); });
    shell_->set_window_event_handler([this](const surface::WindowEvent& e) {
      for (auto& m : app_.managed().get<surface::ModuleRegistry>()->modules)
        m->on_window_event(app_, e);
    });
    app_.managed().get<sw::State>()->add_inventory(
        {[this] { inventory_runs_ = true; }, [this] { inventory_runs_ = false; }});
  }
  void TearDown() override {
    surface::testing::close_windows(app_, rt_, 2, shell_);
    fs::remove_all(root_);
  }

  WebKitWebView* view() { return shell_->view(sw::kLabel); }
  GtkWindow* window() { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))); }
  json eval(const std::string& script) { return surface::testing::eval(view(), script); }
  bool page_shows(const std::string& script, const json& want) {
    return surface::testing::page_shows(view(), script, want);
  }
  // Binds `name` to a handler that keeps each call's arguments and answers
  // with `answer` (or keeps the reply for the test to answer later).
  using Answer = std::function<void(commands::Reply&, const json& args)>;
  void record(const std::string& name, Answer answer) {
    dispatch_.bind(name, [this, name, answer](commands::Call call) {
      std::lock_guard lock(calls_mutex_);
      calls_.push_back({name, call.args});
      if (answer)
        answer(call.reply, call.args);
      else
        held_.emplace(name, std::move(call.reply));
    });
  }
  static Answer ok(json value = nullptr) {
    return [value](commands::Reply& r, const json&) { r.ok(value); };
  }
  static Answer fail(std::string text) {
    return [text](commands::Reply& r, const json&) { r.fail(text); };
  }
  // The arguments of the calls of `name` so far, waiting for at least `n`.
  std::vector<json> sent(const std::string& name, std::size_t n = 1) {
    std::vector<json> out;
    until([&] {
      std::lock_guard lock(calls_mutex_);
      out.clear();
      for (const auto& [called, args] : calls_)
        if (called == name) out.push_back(args);
      return out.size() >= n;
    });
    return out;
  }
  std::optional<commands::Reply> take_held(const std::string& name) {
    std::optional<commands::Reply> out;
    until([&] {
      std::lock_guard lock(calls_mutex_);
      auto it = held_.find(name);
      if (it == held_.end()) return false;
      out.emplace(std::move(it->second));
      held_.erase(it);
      return true;
    });
    return out;
  }
  void click(const std::string& selector) {
    eval("(document.querySelector(" + json(selector).dump() + ").click(), 1)");
  }
  // The whole page as text: markup, form values and the text of every node.
  std::string page_text() {
    return eval(
               "document.documentElement.outerHTML + [...document.querySelectorAll('input, "
               "textarea')].map((e) => e.value).join('|') + document.body.innerText")
        .get<std::string>();
  }

  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app_.events().emit_snapshot(state_->update(change));
  }
  bool window_at(int x, int y, int w, int h) {
    return until([&] {
      int ax = 0, ay = 0, aw = 0, ah = 0;
      gtk_window_get_position(window(), &ax, &ay);
      gtk_window_get_size(window(), &aw, &ah);
      return ax == x && ay == y && aw == w && ah == h;
    });
  }

  fs::path root_ =
      fs::temp_directory_path() / ("qev-settings-window-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  surface::Runtime rt_{2};
  surface::testing::MapEnv env_{{{"QEV_CONFIG_DIR", (root_ / "config").string()},
                                 {"QEV_DATA_DIR", (root_ / "data").string()},
                                 {"QEV_SECRET_STORE", "memory"}}};
  surface::App app_{rt_, env_};
  commands::Dispatch dispatch_{[this](std::function<void()> job) { rt_.spawn(std::move(job)); }};
  std::unique_ptr<surface::WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  std::shared_ptr<surface::SurfaceModule> bridge_ = make_engine_bridge_module("app.qev.test");
  surface::PanelModule panel_;
  sw::SettingsWindowModule settings_{[this] { return std::optional<fs::path>(root_ / "config"); }};
  std::atomic<bool> inventory_runs_{false};
  std::mutex calls_mutex_;
  std::vector<std::pair<std::string, json>> calls_;
  std::map<std::string, commands::Reply> held_;
};

TEST_F(SettingsWindow, OpensOnItsTabFollowsNavigationAndSavesASetting) {
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Video));
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "video"));
  EXPECT_EQ(eval("document.getElementById('tab-video').hidden"), false);
  EXPECT_STREQ(gtk_window_get_title(window()), "Qev – Einstellungen");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_TRUE(inventory_runs_) << "the inventories run while the window is open";

  // Open again on another tab: the same window, told through its event.
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Curtain));
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "curtain"));

  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::General));
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "general"));
  eval(
      "(document.getElementById('display-name').value = 'Mara Lind', "
      "document.getElementById('profile').requestSubmit(), 1)");
  ASSERT_TRUE(until([&] {
    return read_file(root_ / "config" / "settings.json").find("\"Mara Lind\"") != std::string::npos;
  })) << read_file(root_ / "config" / "settings.json");
  EXPECT_TRUE(page_shows("document.getElementById('display-name').value", "Mara Lind"));

  // A call stops the inventories without hiding the window; its end restarts them.
  publish([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  EXPECT_FALSE(inventory_runs_);
  publish([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_TRUE(inventory_runs_);
  // A share that holds pop-ups back hides it and stops them.
  publish([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  EXPECT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_FALSE(inventory_runs_);
  EXPECT_EQ(sw::open(app_, std::nullopt).error(), sw::kPauseShare);
}

// The page asks once at its load whether the application wants the release
// notes shown; only a true answer brings the general tab forward.
TEST_F(SettingsWindow, TheReleaseNotesComeForwardOnlyWhenTheApplicationAsks) {
  record("whats_new_from_native", nullptr);
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Video));
  auto reply = take_held("whats_new_from_native");
  ASSERT_TRUE(reply);
  EXPECT_EQ(sent("whats_new_from_native"), std::vector<json>{json::object()});
  reply->ok(false);
  // A snapshot sent after the answer: once it shows, the answer was taken.
  publish([](state::AppSnapshot& s) { s.settings.profile.display_name = "Nach der Antwort"; });
  EXPECT_TRUE(page_shows("document.getElementById('display-name').value", "Nach der Antwort"));
  EXPECT_EQ(eval("document.body.dataset.tab"), "video");

  // Loaded again, the page asks again; a true answer shows the updates.
  eval("(location.reload(), 1)");
  reply = take_held("whats_new_from_native");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "video"));
  reply->ok(true);
  EXPECT_TRUE(page_shows("document.body.dataset.tab", "general"));
  EXPECT_EQ(eval("document.getElementById('tab-general').hidden"), false);
  EXPECT_EQ(sent("whats_new_from_native", 2).size(), 2u);
}

TEST_F(SettingsWindow, OutsideTextsAreShownAsText) {
  publish([](state::AppSnapshot& s) { s.settings.profile.display_name = kHostile; });
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(page_shows("document.getElementById('display-name').value", kHostile));
  eval("(document.getElementById('check-updates').click(), 1)");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent", kHostile));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

TEST_F(SettingsWindow, DownloadsWithProgressShowsNotesWithMediaAndInstalls) {
  // A 1 × 1 PNG, answered as raw bytes.
  static const unsigned char kPngBytes[] = {
      137, 80,  78, 71, 13, 10,  26,  10, 0,   0,   0,   13,  73,  72,  68,  82, 0, 0,
      0,   1,   0,  0,  0,  1,   8,   6,  0,   0,   0,   31,  21,  196, 137, 0,  0, 0,
      13,  73,  68, 65, 84, 120, 156, 99, 248, 207, 192, 240, 31,  0,   5,   0,  1, 255,
      137, 153, 61, 29, 0,  0,   0,   0,  73,  69,  78,  68,  174, 66,  96,  130};
  static const std::string kPng(std::begin(kPngBytes), std::end(kPngBytes));
  record("whats_new_media", [](commands::Reply& r, const json& args) {
    if (args["file"] == "intro.png")
      r.ok_bytes(kPng);
    else
      r.fail("media request answered 404");
  });
  record("download_update", nullptr);
  record("install_update", fail("Beende zuerst den Anruf."));
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(page_shows("document.getElementById('download-update').hidden", true))
      << "nothing to download before an update is found";

  publish([](state::AppSnapshot& s) {
    s.updates.available = "0.20.0";
    s.updates.self_updating = true;
    s.updates.notes = std::string("Neu: ") + kHostile + "\n![Der neue Knopf](intro.png)\n" +
                      "![weg](../../etc/passwd)\n![Fehlt noch](later.webm)\nEnde";
  });
  EXPECT_TRUE(page_shows("document.getElementById('download-update').hidden", false));
  EXPECT_TRUE(page_shows("document.getElementById('install-update').hidden", true));
  // The notes are text; only the named media file of the release is asked for.
  EXPECT_TRUE(page_shows("document.getElementById('update-notes').textContent.includes(" +
                             json(std::string("Neu: ") + kHostile).dump() + ")",
                         true));
  EXPECT_TRUE(page_shows("document.querySelectorAll('#update-notes img').length", 1));
  // Both are asked for at once; the runtime's two threads take them in either order.
  auto media = sent("whats_new_media", 2);
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<json>{{{"version", "0.20.0"}, {"file", "intro.png"}},
                                      {{"version", "0.20.0"}, {"file", "later.webm"}}}));
  // A file that does not come leaves its text in its place.
  EXPECT_EQ(
      eval("document.querySelector('#update-notes figure[data-file=\"later.webm\"]').textContent"),
      "Fehlt noch");
  EXPECT_EQ(eval("document.querySelector('#update-notes img').src.startsWith('blob:')"), true);
  EXPECT_TRUE(page_shows("document.querySelector('#update-notes img').naturalWidth", 1));
  EXPECT_EQ(eval("document.querySelector('#update-notes img').alt"), "Der neue Knopf");
  EXPECT_EQ(eval("window.pwned === undefined"), true);

  // The download: its progress events move the bar until the answer comes.
  click("#download-update");
  auto reply = take_held("download_update");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(page_shows("document.getElementById('download-update').disabled", true));
  app_.events().emit_event(
      "tavro://update-progress",
      json{{"downloaded", 2500000}, {"total", 10000000}, {"installing", false}});
  EXPECT_TRUE(
      page_shows("[document.getElementById('update-progress').value, "
                 "document.getElementById('update-progress').max, "
                 "document.getElementById('update-progress-text').textContent]",
                 json::array({2500000, 10000000, "2,5 MB von 10 MB"})));
  // Without a total the bar shows that something happens, not how much.
  app_.events().emit_event(
      "tavro://update-progress",
      json{{"downloaded", 3000000}, {"total", nullptr}, {"installing", false}});
  EXPECT_TRUE(
      page_shows("[document.getElementById('update-progress').hasAttribute('value'), "
                 "document.getElementById('update-progress-text').textContent]",
                 json::array({false, "3 MB"})));
  reply->ok("0.20.0");
  EXPECT_TRUE(page_shows("document.getElementById('install-update').hidden", false));
  EXPECT_EQ(eval("document.getElementById('download-update').hidden"), true);
  EXPECT_EQ(eval("document.getElementById('update-progress-text').textContent"),
            "Version 0.20.0 ist bereit zur Installation.");
  // A later snapshot of the same version keeps the installation offered.
  publish([](state::AppSnapshot& s) { s.updates.checking = false; });
  EXPECT_TRUE(page_shows("document.getElementById('install-update').hidden", false));
  EXPECT_EQ(sent("whats_new_media", 0).size(), 2u) << "the same notes fetch their media once";

  // A refused installation leaves its text and the button to try again.
  click("#install-update");
  EXPECT_EQ(sent("install_update").size(), 1u);
  EXPECT_TRUE(
      page_shows("document.getElementById('error').textContent", "Beende zuerst den Anruf."));
  EXPECT_EQ(eval("document.getElementById('install-update').disabled"), false);
}

TEST_F(SettingsWindow, AFailedDownloadShowsItsTextAndOffersItAgain) {
  record("download_update", fail(kHostile));
  publish([](state::AppSnapshot& s) {
    s.updates.available = "0.20.0";
    s.updates.self_updating = true;
  });
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(page_shows("document.getElementById('download-update').hidden", false));
  click("#download-update");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent", kHostile));
  EXPECT_EQ(eval("[document.getElementById('download-update').hidden, "
                 "document.getElementById('download-update').disabled, "
                 "document.getElementById('install-update').hidden, "
                 "document.getElementById('update-download').hidden]"),
            json::array({false, false, true, true}));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  // A build that does not update itself offers no download at all.
  publish([](state::AppSnapshot& s) { s.updates.self_updating = false; });
  EXPECT_TRUE(page_shows("document.getElementById('download-update').hidden", true));
}

TEST_F(SettingsWindow, MusicModelsFollowTheirStatusAndSendTheirCommands) {
  const auto status = [](const std::string& model, const std::string& phase, json error) {
    return json{{"model", model},           {"phase", phase},        {"bytesDownloaded", 400000000},
                {"bytesTotal", 1600000000}, {"filesDownloaded", 1},  {"filesTotal", 4},
                {"error", error},           {"license", "CC-BY-4.0"}};
  };
  record(
      "get_ai_music_model_status",
      ok(json::array({status("small", "missing", nullptr), status("base", "failed", "network")})));
  for (const char* name : {"start_ai_music_model_download", "pause_ai_music_model_download",
                           "delete_ai_music_model", "open_external"})
    record(name, ok());
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Video));
  const std::string rows =
      "[...document.querySelectorAll('#music-models li')].map((li) => [li.dataset.model, "
      "li.querySelector('span').textContent, [...li.querySelectorAll('button')].map((b) => "
      "b.textContent)])";
  EXPECT_TRUE(page_shows(
      rows, json::array({json::array({"small", "Kleines Modell: Nicht geladen (1.600 MB)",
                                      json::array({"Herunterladen"})}),
                         json::array({"base",
                                      "Basismodell: Fehlgeschlagen – Das Modell konnte nicht "
                                      "heruntergeladen werden.",
                                      json::array({"Herunterladen", "Löschen"})})})));

  // Each phase offers its own commands; each sends the model's name.
  struct Case {
    const char* phase;
    const char* button;
    const char* command;
  };
  for (const Case& c : {Case{"missing", "Herunterladen", "start_ai_music_model_download"},
                        Case{"downloading", "Pausieren", "pause_ai_music_model_download"},
                        Case{"paused", "Fortsetzen", "start_ai_music_model_download"},
                        Case{"ready", "Löschen", "delete_ai_music_model"}}) {
    SCOPED_TRACE(c.phase);
    const std::size_t before = sent(c.command, 0).size();
    app_.events().emit_event("qev://ai-music-model-status",
                             json::array({status("small", c.phase, nullptr)}));
    const std::string find =
        "[...document.querySelectorAll('#music-models li[data-model=small] "
        "button')].find((b) => b.textContent === " +
        json(c.button).dump() + ")";
    ASSERT_TRUE(page_shows("!!" + find, true));
    eval("(" + find + ".click(), 1)");
    const auto calls = sent(c.command, before + 1);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), (json{{"model", "small"}}));
  }
  EXPECT_TRUE(page_shows("document.querySelector('#music-models li').textContent",
                         "Kleines Modell: BereitLöschen"));

  // A refused command shows the core's text; a hostile status stays text.
  record("start_ai_music_model_download", fail("Ein Modelldownload läuft bereits."));
  app_.events().emit_event("qev://ai-music-model-status",
                           json::array({status(kHostile, kHostile, kHostile)}));
  EXPECT_TRUE(page_shows("document.querySelector('#music-models li span').textContent",
                         std::string(kHostile) + ": " + kHostile + " – " + kHostile));
  app_.events().emit_event("qev://ai-music-model-status",
                           json::array({status("base", "missing", nullptr)}));
  EXPECT_TRUE(page_shows("document.querySelector('#music-models li').dataset.model", "base"));
  click("#music-models li button");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent",
                         "Ein Modelldownload läuft bereits."));
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);

  // The licence link goes out through the checked opener, as a link it accepts.
  EXPECT_EQ(eval("document.getElementById('music-license').textContent"), "CC-BY-4.0");
  click("#music-license-link");
  const auto opened = sent("open_external");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(diagnostics::check_external_link(opened[0]["target"].get<std::string>()))
      << opened[0];
}

TEST_F(SettingsWindow, CurtainAppsAreAddedPickedAndRemoved) {
  for (const char* name : {"add_custom_app", "remove_custom_app"}) record(name, ok());
  record("list_running_apps",
         fail("Die Liste laufender Apps ist auf diesem System nicht verfügbar."));
  publish([](state::AppSnapshot& s) {
    s.curtain.enabled = true;
    s.curtain.apps = {forms::CurtainApp{{"signal-desktop", core::Os::Linux}, "Signal", true, false},
                      forms::CurtainApp{{"notes.desktop", core::Os::Linux}, kHostile, false, true}};
  });
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Curtain));
  const std::string rows =
      "[...document.querySelectorAll('#curtain-apps li')].map((li) => [li.querySelector('span')."
      "textContent, li.querySelectorAll('button').length])";
  EXPECT_TRUE(
      page_shows(rows, json::array({json::array({"Signal (vorgegeben)", 0}),
                                    json::array({std::string(kHostile) + " – läuft", 1})})));
  click("#curtain-apps li:nth-child(2) button");
  EXPECT_EQ(sent("remove_custom_app"),
            (std::vector<json>{{{"identity", {{"os", "linux"}, {"id", "notes.desktop"}}}}}));

  // An id typed in is sent as it stands, white space included; a blank one is not sent.
  eval(
      "(document.getElementById('curtain-app-id').value = '   ', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  eval(
      "(document.getElementById('curtain-app-id').value = ' gimp.desktop', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  EXPECT_EQ(sent("add_custom_app"),
            (std::vector<json>{{{"identity", {{"os", "linux"}, {"id", " gimp.desktop"}}}}}));
  EXPECT_TRUE(page_shows("document.getElementById('curtain-app-id').value", ""));

  // Where the system cannot list its apps, the page says why.
  click("#running-apps");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent",
                         "Die Liste laufender Apps ist auf diesem System nicht verfügbar."));
  EXPECT_EQ(eval("document.querySelectorAll('#running-list li').length"), 0);
  // A listed app is picked with one click.
  record("list_running_apps",
         ok(json::array(
             {json{{"identity", {{"os", "linux"}, {"id", "krita.desktop"}}}, {"name", kHostile}},
              json{{"name", "ohne Kennung"}}})));
  click("#running-apps");
  EXPECT_TRUE(page_shows(
      "[...document.querySelectorAll('#running-list li span')].map((s) => s.textContent)",
      json::array({kHostile})));
  click("#running-list li button");
  EXPECT_EQ(sent("add_custom_app", 2).back(),
            (json{{"identity", {{"os", "linux"}, {"id", "krita.desktop"}}}}));

  // An add answered late: its success keeps what was typed since and does not
  // hide the refusal of the newer id.
  record("add_custom_app", nullptr);
  eval(
      "(document.getElementById('curtain-app-id').value = 'first.desktop', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  auto first = take_held("add_custom_app");
  ASSERT_TRUE(first);
  record("add_custom_app", fail("Die App-Kennung ist ungültig."));
  eval(
      "(document.getElementById('curtain-app-id').value = 'a\\tb', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  EXPECT_TRUE(
      page_shows("document.getElementById('error').textContent", "Die App-Kennung ist ungültig."));
  first->ok(nullptr);
  eval("1");  // the answer goes to the page ahead of the next script
  EXPECT_EQ(eval("document.getElementById('curtain-app-id').value"), "a\tb");
  EXPECT_EQ(eval("document.getElementById('error').textContent"), "Die App-Kennung ist ungültig.");
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

TEST_F(SettingsWindow, IdentityTurnCredentialPrivacyAndMail) {
  for (const char* name : {"set_identity_enabled", "load_identity",
                           "open_microphone_privacy_settings", "open_feedback_mail"})
    record(name, ok());
  record("set_turn_credential", ok());
  publish([](state::AppSnapshot& s) {
    s.identity.loaded = true;
    s.identity.enabled = false;
    s.identity.handle = kHostile;
  });
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(
      page_shows("[document.getElementById('identity-state').textContent, "
                 "document.getElementById('identity-handle').textContent, "
                 "document.getElementById('identity-enable').hidden]",
                 json::array({"Ausgeschaltet", kHostile, false})));
  click("#identity-enable");
  click("#identity-load");
  EXPECT_EQ(sent("set_identity_enabled"), (std::vector<json>{{{"enabled", true}}}));
  EXPECT_EQ(sent("load_identity"), (std::vector<json>{json::object()}));
  publish([](state::AppSnapshot& s) {
    s.identity.enabled = true;
    s.identity.handle = "qev1-handle";
  });
  EXPECT_TRUE(
      page_shows("[document.getElementById('identity-state').textContent, "
                 "document.getElementById('identity-enable').hidden]",
                 json::array({"Eingeschaltet", true})));

  // The TURN credential reaches the core and nothing of it stays in the page,
  // whether the save worked or not.
  const std::string secret = "turn-Geheimnis-7f3a";
  eval("(document.getElementById('turn-credential').value = " + json(secret).dump() +
       ", document.getElementById('turn').requestSubmit(), 1)");
  EXPECT_EQ(sent("set_turn_credential"), (std::vector<json>{{{"credential", secret}}}));
  EXPECT_TRUE(page_shows("document.getElementById('turn-state').textContent", "Gespeichert."));
  EXPECT_EQ(page_text().find(secret), std::string::npos);
  record("set_turn_credential", fail("Der Schlüsselbund ist gesperrt."));
  eval("(document.getElementById('turn-credential').value = " + json(secret + "2").dump() +
       ", document.getElementById('turn').requestSubmit(), 1)");
  EXPECT_TRUE(page_shows("document.getElementById('error').textContent",
                         "Der Schlüsselbund ist gesperrt."));
  EXPECT_EQ(eval("document.getElementById('turn-state').textContent"), "");
  EXPECT_EQ(page_text().find(secret), std::string::npos);
  // Removing it sends the empty credential; an empty field sends nothing.
  record("set_turn_credential", ok());
  eval("(document.getElementById('turn').requestSubmit(), 1)");
  click("#turn-clear");
  const auto turn = sent("set_turn_credential", 3);
  ASSERT_EQ(turn.size(), 3u);
  EXPECT_EQ(turn[2], (json{{"credential", ""}}));
  EXPECT_TRUE(page_shows("document.getElementById('turn-state').textContent", "Entfernt."));

  // The microphone's privacy opener; the calendar has none that could work here.
  click("#microphone-privacy");
  EXPECT_EQ(sent("open_microphone_privacy_settings").size(), 1u);
  EXPECT_EQ(eval("document.getElementById('calendar-privacy') === null"), true);

  // The mail goes to the address the core accepts.
  click("#feedback-mail");
  const auto mail = sent("open_feedback_mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_TRUE(diagnostics::feedback_mail_link(mail[0]["url"].get<std::string>(),
                                              diagnostics::support_mail()))
      << mail[0];
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(eval("window.pwned === undefined"), true);
}

// A refusal is shown on the tab it came from and goes when the user moves
// to another; a machine without a camera or a calendar says so and offers
// nothing to choose or to allow.
TEST_F(SettingsWindow, ErrorsStayOnTheirTabAndMissingDevicesAreSaidSo) {
  const std::string refused = "Die Liste laufender Apps ist auf diesem System nicht verfügbar.";
  record("list_running_apps", fail(refused));
  publish([](state::AppSnapshot& s) {
    s.calendar.access = forms::CalendarAccess::Unavailable;
    s.devices.cameras.clear();
  });
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Curtain));
  ASSERT_TRUE(page_shows("document.body.dataset.tab", "curtain"));
  const std::string error =
      "[document.getElementById('error').hidden, "
      "document.getElementById('error').textContent]";
  click("#running-apps");
  EXPECT_TRUE(page_shows(error, json::array({false, refused})));
  click("#tabs [data-tab=calendar]");
  EXPECT_TRUE(page_shows(error, json::array({true, ""})));
  EXPECT_TRUE(
      page_shows("[document.getElementById('calendar-access').textContent, "
                 "document.getElementById('calendar-request').hidden]",
                 json::array({"Auf diesem System nicht verfügbar", true})));
  publish([](state::AppSnapshot& s) { s.calendar.access = forms::CalendarAccess::NotDetermined; });
  EXPECT_TRUE(
      page_shows("[document.getElementById('calendar-access').textContent, "
                 "document.getElementById('calendar-request').hidden]",
                 json::array({"Noch nicht gefragt", false})));

  click("#tabs [data-tab=video]");
  const std::string camera =
      "[document.getElementById('camera').disabled, "
      "[...document.getElementById('camera').options].map((o) => o.text)]";
  EXPECT_TRUE(page_shows(camera, json::array({true, json::array({"Keine Kamera gefunden."})})));
  publish([](state::AppSnapshot& s) { s.devices.cameras = {{"/dev/video0", "Webcam", true}}; });
  // A device's name is isolated from what follows it.
  EXPECT_TRUE(page_shows(camera, json::array({false, json::array({"\u2068Webcam\u2069"})})));
}

class SettingsWindowOnTheBridge : public SettingsWindow {
 protected:
  bool with_bridge() const override { return true; }
  std::optional<std::string> stored_turn() {
    auto read =
        app_.managed().get<secret_store::Secrets>()->read_entry(secret_store::kTurnCredentialKey);
    if (!read || !read.value()) return std::nullopt;
    return std::string(read.value()->view());
  }
};

// The same controls on the real commands: the curtain's own apps reach
// settings.json and come back in the snapshot; the models' status is read
// from the data folder; the credential reaches the secret store and never the page.
TEST_F(SettingsWindowOnTheBridge, CurtainAppsModelsAndTheTurnCredentialOnTheirStores) {
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Curtain));
  ASSERT_TRUE(page_shows("document.body.dataset.tab", "curtain"));
  eval(
      "(document.getElementById('curtain-app-id').value = 'org.example.Notes.desktop', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  const std::string custom =
      "[...document.querySelectorAll('#curtain-apps li')].filter((li) => "
      "li.querySelector('button'))"
      ".map((li) => li.querySelector('span').textContent)";
  EXPECT_TRUE(page_shows(custom, json::array({"org.example.Notes.desktop"})));
  EXPECT_EQ(json::parse(read_file(root_ / "config" / "settings.json"))["curtain"]["custom"],
            json::array({{{"os", "linux"}, {"id", "org.example.Notes.desktop"}}}));
  // A control character in the id: the core's refusal, nothing saved.
  eval(
      "(document.getElementById('curtain-app-id').value = 'a\\tb', "
      "document.getElementById('curtain-add').requestSubmit(), 1)");
  EXPECT_TRUE(
      page_shows("document.getElementById('error').textContent", "Die App-Kennung ist ungültig."));
  EXPECT_EQ(eval("document.getElementById('curtain-app-id').value"), "a\tb")
      << "a refused id stays to be mended";
  eval("([...document.querySelectorAll('#curtain-apps li button')].pop().click(), 1)");
  EXPECT_TRUE(page_shows(custom, json::array()));
  EXPECT_EQ(json::parse(read_file(root_ / "config" / "settings.json"))["curtain"]["custom"],
            json::array());

  // The music models' real status: neither is there yet, each offers its download.
  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::Video));
  EXPECT_TRUE(page_shows(
      "[...document.querySelectorAll('#music-models li')].map((li) => [li.dataset.model, "
      "li.querySelector('span').textContent.replace(/ \\(.*\\)$/, ''), "
      "[...li.querySelectorAll('button')].map((b) => b.textContent)])",
      json::array(
          {json::array({"small", "Kleines Modell: Nicht geladen", json::array({"Herunterladen"})}),
           json::array({"base", "Basismodell: Nicht geladen", json::array({"Herunterladen"})})})));
  EXPECT_EQ(eval("document.getElementById('music-license').textContent"), "CC-BY-4.0");

  ASSERT_TRUE(sw::open(app_, forms::SettingsTab::General));
  const std::string secret = "turn:Geheimnis-91c2";
  eval("(document.getElementById('turn-credential').value = " + json(secret).dump() +
       ", document.getElementById('turn').requestSubmit(), 1)");
  EXPECT_TRUE(page_shows("document.getElementById('turn-state').textContent", "Gespeichert."));
  EXPECT_EQ(stored_turn(), secret);
  EXPECT_EQ(page_text().find(secret), std::string::npos);
  click("#turn-clear");
  EXPECT_TRUE(page_shows("document.getElementById('turn-state').textContent", "Entfernt."));
  EXPECT_EQ(stored_turn(), std::nullopt);
}

TEST_F(SettingsWindow, KeepsItsSizePerMonitorAcrossOpenings) {
  // A size kept for a monitor that is gone is never used here.
  const fs::path sizes = root_ / "config" / "window-sizes.json";
  { std::ofstream(sizes) << R"({"gone:1920x1080@1024,0":{"width":900.0,"height":600.0}})"; }
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  // First opening on Xvfb's 1024 × 768 screen: its default size, centred,
  // not filling the work area.
  ASSERT_TRUE(window_at((1024 - 720) / 2, (768 - 460) / 2, 720, 460));
  // The user makes it larger, then closes it: the size is kept for this monitor.
  gtk_window_resize(window(), 800, 500);
  ASSERT_TRUE(window_at((1024 - 720) / 2, (768 - 460) / 2, 800, 500));
  until([n = 0]() mutable { return ++n > 50; });
  gtk_window_close(window());
  ASSERT_TRUE(until([&] { return view() == nullptr; }));
  EXPECT_FALSE(inventory_runs_) << "closing the window stops the inventories";
  const json kept = json::parse(read_file(sizes));
  const auto monitor = shell_->monitors().at(0);
  const std::string key = windows::monitor_key(monitor);
  EXPECT_EQ(kept[key], (json{{"width", 800.0}, {"height", 500.0}})) << kept.dump();
  EXPECT_TRUE(kept.contains("gone:1920x1080@1024,0"));

  // Opened again: at the kept size, centred on the work area.
  ASSERT_TRUE(sw::open(app_, std::nullopt));
  EXPECT_TRUE(window_at((1024 - 800) / 2, (768 - 500) / 2, 800, 500));
}

TEST(SettingsWindowRules, RefusedInTheTestEnvironmentAndWhileQuitting) {
  surface::Runtime rt{1};
  surface::testing::MapEnv locked(std::map<std::string, std::string>{{"QEV_NO_REAL_DEVICES", "1"}});
  surface::App app(rt, locked);
  surface::testing::FakeShell shell;
  app.attach_shell(&shell);
  sw::SettingsWindowModule module([] { return std::optional<fs::path>(); });
  EXPECT_EQ(sw::open(app, std::nullopt).error(), sw::kLockedText);
  EXPECT_TRUE(shell.created.empty());

  surface::testing::MapEnv open_env;
  surface::App app2(rt, open_env);
  app2.attach_shell(&shell);
  EXPECT_EQ(sw::open(app2, std::nullopt).error(), sw::kNotReady);
  module.register_state(app2);
  app2.managed().get<sw::State>()->mark_quitting();
  EXPECT_EQ(sw::open(app2, std::nullopt).error(), sw::kQuitting);
  EXPECT_TRUE(shell.created.empty());
  app.attach_shell(nullptr);
  app2.attach_shell(nullptr);
}

}  // namespace
}  // namespace qev::app::engine_bridge
