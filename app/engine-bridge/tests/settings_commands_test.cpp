// The engine bridge's set-up and the settings commands through the shell's
// dispatch over the fake shell: replies, emitted snapshots and the files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_answers.hpp"
#include "fake_shell.hpp"
#include "keyring.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/clipboard/clipboard.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::app::engine_bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using surface::testing::FakeShell;
using surface::testing::MapEnv;
using Env = std::map<std::string, std::string>;

// Counts the refreshes the settings code asks for. The counter is atomic because commands are
// dispatched to the runtime's threads while the test thread reads it.
struct CountingRefresh final : CalendarRefresh {
  std::atomic<int> requests{0};
  void request_refresh() override { ++requests; }
};

// A missing file reads as an empty string, so tests that care about the difference ask fs::exists
// instead.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content and creates the folder if needed. Tests use it both to prepare files
// before set-up and to play an edit made outside the app.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One application with the bridge module, a fake shell and its own folder. Commands go through
// call, which returns the reply as text, and what the windows received is read with snapshots.
// Several may be alive at once, because each takes the next number for its folder: bridge-0,
// bridge-1 and so on.
class Bridge {
 public:
  explicit Bridge(std::map<std::string, std::string> env = {}, bool set_up = true,
                  const std::function<void(surface::App&)>& before_setup = {})
      : root_(fs::temp_directory_path() / ("bridge-" + std::to_string(counter()++))),
        env_(with_folders(std::move(env))),
        app_(rt_, env_),
        dispatch_([this](std::function<void()> job) { rt_.spawn(std::move(job)); }) {
    app_.attach_shell(&shell_);
    app_.managed().manage(state_);
    app_.managed().manage<CalendarRefresh>(refresh_);
    module_->register_state(app_);
    // Runs after register_state, so that a test can reach objects such as StartOperations, and
    // before setup, so that the files and operations it puts in place are there when set-up looks
    // for them.
    if (before_setup) before_setup(app_);
    // The result is kept and not asserted, because some tests expect set-up to fail. With set_up
    // false the commands are bound but no store is open.
    if (set_up) setup_result_ = module_->setup(app_);
    bind_settings_commands(app_, dispatch_);
  }
  // Only the bridge's own folder goes. A test that passes its own QEV_CONFIG_DIR has to remove
  // that folder itself.
  ~Bridge() { fs::remove_all(root_); }

  // The reply of one command from a window, as null/value text or the error text.
  std::string call(const std::string& name, json args, const std::string& window = "settings") {
    auto answer =
        commands::testing::handle_on_main(shell_, dispatch_, name, std::move(args), window);
    // Lets the main-thread work posted by the command run first, so a test sees the command's
    // snapshots as soon as it has the reply.
    drain();
    return answer;
  }

  // The snapshots delivered so far, as parsed documents.
  std::vector<json> snapshots() {
    // The list holds everything delivered since the bridge was made. Tests therefore note its size
    // before an action and compare afterwards.
    drain();
    std::vector<json> out;
    for (const auto& [name, payload] : shell_.delivered)
      if (name == "qev://snapshot") out.push_back(json::parse(payload));
    return out;
  }

  void drain() {
    // Posts a marker to the main queue and pumps until it has run, by which time the jobs queued
    // ahead of it are done. The exchange resets the flag for the next drain.
    shell_.post_main([this] { drained_ = true; });
    shell_.pump_until([this] { return drained_.exchange(false); });
  }

  fs::path data_folder() const { return root_ / "data"; }
  fs::path settings_file() const { return root_ / "config" / "settings.json"; }
  fs::path state_file() const { return root_ / "data" / "state.json"; }
  surface::App& app() { return app_; }
  std::shared_ptr<state::AppState> state() { return state_; }
  surface::VoidResult& setup_result() { return setup_result_; }
  CountingRefresh& refresh() { return *refresh_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::map<std::string, std::string> with_folders(std::map<std::string, std::string> env) {
    // emplace leaves an existing key alone, so the caller's values win. Given only QEV_CONFIG_DIR,
    // the map keeps that folder and gains the data folder and the memory store.
    env.emplace("QEV_CONFIG_DIR", (root_ / "config").string());
    env.emplace("QEV_DATA_DIR", (root_ / "data").string());
    env.emplace("QEV_SECRET_STORE", "memory");
    // "<unset>" is how a test asks for no variable at all. Merely leaving the key out would bring
    // in "memory" from the line above.
    if (env.at("QEV_SECRET_STORE") == "<unset>") env.erase("QEV_SECRET_STORE");
    return env;
  }

  // The declaration order matters: env_ is computed from root_, and app_ is built from rt_ and
  // env_. Each must be constructed before the members that use it, and outlive them.
  fs::path root_;
  surface::Runtime rt_{2};
  MapEnv env_;
  surface::App app_;
  FakeShell shell_;
  commands::Dispatch dispatch_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings{}, "0.19.2", state::ShellInfo{}));
  std::shared_ptr<CountingRefresh> refresh_ = std::make_shared<CountingRefresh>();
  std::shared_ptr<surface::SurfaceModule> module_ = make_engine_bridge_module("app.qev.test");
  surface::VoidResult setup_result_;
  std::atomic<bool> drained_{false};
};

TEST(EngineBridgeSetup, LoadsTheStoredSettingsIntoTheSnapshotAndOpensTheStores) {
  const fs::path config = fs::temp_directory_path() / "preset-config";
  write_file(config / "settings.json",
             R"({"share": {"quality": "motion"}, "profile": {"displayName": "Ada"},
                 "curtain": {"enabled": false}})");
  // The settings file can be written beforehand because the test picks its folder. The data folder
  // is chosen by the Bridge, so state.json is written from the hook, just before set-up reads it.
  Bridge bridge(Env{{"QEV_CONFIG_DIR", config.string()}}, true, [](surface::App& app) {
    write_file(fs::path(app.env().lookup("QEV_DATA_DIR").value()) / "state.json",
               R"({"version": 1, "door": {"enabled": false, "doNotDisturb": true}})");
  });
  ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
  const auto snaps = bridge.snapshots();
  // Settings and door switches arrive together in a single snapshot, not in one each.
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["settings"]["share"]["quality"], "motion");
  // The stored quality has to reach the live share section as well as the copy of the settings.
  EXPECT_EQ(snaps[0]["share"]["quality"], "motion");
  EXPECT_EQ(snaps[0]["me"]["name"], "Ada");
  EXPECT_EQ(snaps[0]["curtain"]["enabled"], false);
  EXPECT_EQ(snaps[0]["door"]["enabled"], false);
  EXPECT_EQ(snaps[0]["door"]["doNotDisturb"], true);
  EXPECT_EQ(snaps[0]["revision"], 2);
  EXPECT_TRUE(bridge.app().managed().get<SettingsStoreSlot>());
  EXPECT_TRUE(bridge.app().managed().get<secret_store::Secrets>());
  EXPECT_TRUE(bridge.app().managed().get<clipboard::Clipboard>());
  fs::remove_all(config);
}

TEST(EngineBridgeSetup, AnUnusableSecretStoreStopsTheStartAfterTheSettingsLoaded) {
  // "Memory" is refused although "memory" is accepted, so the value is compared with its case.
  for (const char* value : {"file", "", "Memory"}) {
    Bridge bridge(Env{{"QEV_SECRET_STORE", value}});
    ASSERT_FALSE(bridge.setup_result()) << value;
    EXPECT_EQ(bridge.setup_result().error(),
              "QEV_SECRET_STORE muss für Tests auf memory stehen oder für den System-Schlüsselbund "
              "ungesetzt sein.");
    // The settings store is opened before the secret store and stays registered when the latter
    // fails. A failed set-up thus leaves the first and never registers the second.
    EXPECT_TRUE(bridge.app().managed().get<SettingsStoreSlot>());
    EXPECT_FALSE(bridge.app().managed().get<secret_store::Secrets>());
  }
}

// The call start reads its credentials from the memory secret store; an
// exclusive operation on the contact data meanwhile changes the revision the
// start checks, and a running one makes the store busy for a new attempt.
TEST(EngineBridgeSetup, TheCallStartsCredentialsComeFromTheSecretStore) {
  Bridge bridge;
  ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
  auto secrets = bridge.app().managed().get<secret_store::Secrets>();
  auto source = bridge.app().managed().get<calls::CredentialSource>();
  ASSERT_TRUE(secrets && source);
  ASSERT_TRUE(secrets->write_entry(secret_store::kTurnCredentialKey, "user:pass"));
  auto read = source->read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->turn_credential, "user:pass");
  // Only the TURN entry was written, so there is no contact identity to hand over.
  EXPECT_EQ(read->identity, nullptr);
  EXPECT_EQ(source->revision(), read->revision);
  {
    // The store counts as busy exactly while the guard lives. Leaving the block releases it, and
    // the revision has moved on although nothing was written in between.
    auto guard = secrets->begin_exclusive();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(source->busy());
  }
  EXPECT_FALSE(source->busy());
  EXPECT_NE(source->revision(), read->revision) << "the start sees the store changed";
}

// The start operations run after the secret store opened, each with the data
// folder; a failing one leaves its error entry and the other still runs, and
// the door service starts whatever they do.
TEST(EngineBridgeSetup, AFailingStartOperationLeavesItsErrorEntryAndTheOthersStart) {
  struct Case {
    const char* identity;  // null: succeeds; "throw": throws
    const char* recordings;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, {}},
      {"Der Secret-Store ist gesperrt.",
       nullptr,
       {{"contact-identity", "Der Secret-Store ist gesperrt."}}},
      {nullptr,
       "Der Ordner recordings ist unlesbar.",
       {{"recordings", "Der Ordner recordings ist unlesbar."}}},
      {"throw",
       "kaputt",
       {{"contact-identity", "Ein Startvorgang ist fehlgeschlagen."}, {"recordings", "kaputt"}}},
  };
  for (const auto& c : cases) {
    // These locals are captured by reference in the start operations. They are declared before the
    // bridge so that they outlive it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ran;
    bool secrets_open = true;
    // Builds one start operation. It notes its name and folder under the lock, wakes the test and
    // only then succeeds, throws or fails. The name and the outcome are captured by value because
    // the returned lambda outlives this call.
    auto op = [&](const char* name, const char* outcome) {
      return [&, name, outcome](const fs::path& data) -> surface::VoidResult {
        std::lock_guard lock(m);
        ran.push_back(name + (":" + data.filename().string()));
        cv.notify_all();
        if (outcome == nullptr) return tavro::support::Ok{};
        // The exception's own text must not reach the user: the expected entry holds a general
        // sentence and not "fault".
        if (std::string_view(outcome) == "throw") throw std::runtime_error("fault");
        return tavro::support::err(std::string(outcome));
      };
    };
    Bridge bridge({}, true, [&](surface::App& app) {
      set_identity_load(app, [&, run = op("identity", c.identity)](const fs::path& data) {
        // Combined with its former value, so a single run before the secret store was open would
        // leave it false for good.
        secrets_open = secrets_open && app.managed().get<secret_store::Secrets>() != nullptr;
        return run(data);
      });
      set_recordings_check(app, op("recordings", c.recordings));
    });
    ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
    {
      std::unique_lock lock(m);
      // Both names must turn up within ten seconds, even when the first operation failed or threw.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 2; }));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"identity:data", "recordings:data"}));
    // Read without the lock. The operation sets it before taking the lock to add its name, and the
    // wait above has already seen that name.
    EXPECT_TRUE(secrets_open);
    EXPECT_TRUE(bridge.app().managed().get<calls::DoorService>());
    // The entries are written right after the operations return.
    std::vector<std::pair<std::string, std::string>> entries;
    // Polls up to 1000 times with pauses of 5 ms, about five seconds in all. The list is rebuilt
    // on each pass, so entries seen earlier are not counted twice.
    for (int i = 0; i < 1000; ++i) {
      entries.clear();
      for (const auto& e : bridge.state()->snapshot().errors) {
        EXPECT_EQ(e.error_class, forms::ErrorClass::Feature);
        EXPECT_EQ(e.area, forms::ErrorArea::App);
        entries.emplace_back(e.id, e.text);
      }
      if (entries.size() >= c.entries.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(entries, c.entries);
  }
}

// A start operation that hangs (a keyring nobody unlocks) holds the teardown
// only within its bound; the operation after it never begins, and the hung
// one leaves the application alone once it is gone (ASan would tell).
TEST(EngineBridgeSetup, TheTeardownWaitsForAHangingStartOperationOnlyWithinItsBound) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool second_ran = false;
  // Serves only as a life sign. The identity operation holds a copy, and the weak pointer tells
  // when that operation has been destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  auto bridge =
      std::make_unique<Bridge>(std::map<std::string, std::string>{}, true, [&](surface::App& app) {
        // With a limit of zero the teardown does not wait for the hanging load, which keeps the
        // test short.
        app.managed().get<StartOperations>()->teardown_limit = std::chrono::milliseconds(0);
        set_identity_load(app, [&, token](const fs::path&) -> surface::VoidResult {
          std::unique_lock lock(m);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
          return tavro::support::err(std::string("Der Secret-Store antwortet nicht."));
        });
        set_recordings_check(app, [&](const fs::path&) -> surface::VoidResult {
          std::lock_guard lock(m);
          second_ran = true;
          return tavro::support::Ok{};
        });
      });
  // Drops the test's own reference, so that from here on only the stored operation keeps the token
  // alive.
  token.reset();
  {
    // The load must be hanging before the bridge goes. Otherwise the teardown might find nothing
    // running and the test would prove nothing.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  bridge.reset();  // returns while the load still hangs
  {
    std::lock_guard lock(m);
    // Only now may the load return, with the application already destroyed.
    released = true;
    cv.notify_all();
  }
  // The pool's job lets go of the operations once it is over.
  for (int i = 0; i < 2000 && !held.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(held.expired());
  std::lock_guard lock(m);
  // A failed first operation alone would not prevent the second, as the case table in the test
  // before shows. Here it is the teardown that keeps it from starting.
  EXPECT_FALSE(second_ran);
}

TEST(EngineBridgeSetup, FoldersComeFromTheOverridesOrTheXdgFolders) {
  surface::Runtime rt(1);
  // The XDG rules accept absolute paths only. "relative" is therefore ignored and the settings
  // fall back to .config below HOME, while /data is used as it stands.
  MapEnv env(Env{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "relative"}});
  surface::App app(rt, env);
  EXPECT_EQ(settings_folder(app, "app.qev.test").value(), fs::path("/home/u/.config/app.qev.test"));
  EXPECT_EQ(data_folder(app, "app.qev.test").value(), fs::path("/data/app.qev.test"));
  MapEnv none(Env{{"QEV_CONFIG_DIR", "taken as given"}});
  surface::App bare(rt, none);
  // An override is returned unchanged: no application id is appended and it need not be absolute.
  EXPECT_EQ(settings_folder(bare, "x").value(), fs::path("taken as given"));
  // Without an override, an XDG folder or HOME there is nothing to derive the folder from, so the
  // call fails instead of guessing.
  EXPECT_FALSE(data_folder(bare, "x"));
}

TEST(SettingsCommands, UpdatingASettingSavesAndEmitsOneSnapshot) {
  Bridge bridge;
  // Set-up has already delivered at least one snapshot, so the counts and the revision are
  // compared with this starting point.
  const std::size_t before = bridge.snapshots().size();
  // A patch may name a setting with a dotted key, as here, or by nested objects, as in the refused
  // call further down.
  EXPECT_EQ(bridge.call("update_settings", {{"patch", {{"share.quality", "motion"}}}}), "null");
  const auto snaps = bridge.snapshots();
  ASSERT_EQ(snaps.size(), before + 1);
  EXPECT_EQ(snaps.back()["settings"]["share"]["quality"], "motion");
  EXPECT_EQ(snaps.back()["share"]["quality"], "motion");
  EXPECT_EQ(snaps.back()["revision"], snaps[before - 1]["revision"].get<int>() + 1);
  EXPECT_EQ(json::parse(read_file(bridge.settings_file()))["share"]["quality"], "motion");
  EXPECT_EQ(bridge.refresh().requests, 0);

  // The same command is refused when it comes from the panel. The permission depends on the window
  // as well as on the command.
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"share", {{"quality", "detail"}}}}}}, "panel"),
      "error: Command update_settings not allowed by ACL");
  EXPECT_EQ(bridge.call("update_settings", json::object()),
            "error: invalid args `patch` for command `update_settings`: command update_settings "
            "missing required key patch");
}

TEST(SettingsCommands, CalendarListReorderingsAskForARefresh) {
  Bridge bridge;
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"calendar.excludedCalendarIds", {"a", "b"}}}}}),
      "null");
  // Each count is the running total since set-up, so an unchanged number below means that the call
  // asked for nothing.
  EXPECT_EQ(bridge.refresh().requests, 1);
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"calendar.excludedCalendarIds", {"b", "a"}}}}}),
      "null");
  EXPECT_EQ(bridge.refresh().requests, 2) << "order matters";
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"calendar.excludedCalendarIds", {"b", "a"}}}}}),
      "null");
  // Sending the stored list again is no change and asks for nothing.
  EXPECT_EQ(bridge.refresh().requests, 2);
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"calendar", {{"onboardingDeferred", true}}}}}}),
      "null");
  // The lists are not special: another setting of the calendar section also leads to a refresh.
  EXPECT_EQ(bridge.refresh().requests, 3);
}

TEST(SettingsCommands, TheChangeTellsTheCallWhatToFollow) {
  Bridge bridge;
  // Called directly and not as a command, because the command only answers "null" and the returned
  // change would be lost.
  auto named = persist_settings(bridge.app(), {{"profile.displayName", "Ada"}});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named.value().display_name, "Ada");
  EXPECT_FALSE(named.value().devices);
  EXPECT_EQ(bridge.snapshots().back()["me"]["name"], "Ada");
  auto removed = persist_settings(bridge.app(), {{"profile", {{"displayName", nullptr}}}});
  ASSERT_TRUE(removed) << removed.error();
  // Removing the name is reported as an empty name, which tells a running call to drop it. That
  // differs from a change that does not mention the name.
  EXPECT_EQ(removed.value().display_name, "");
  // value() falls back to null when the key is absent, so the check holds whether the name is left
  // out or written as null.
  EXPECT_EQ(bridge.snapshots().back()["settings"]["profile"].value("displayName", json()), json());
  EXPECT_EQ(bridge.snapshots().back()["me"]["name"], "");

  auto same_camera = persist_settings(bridge.app(), {{"devices.camera", nullptr}});
  ASSERT_TRUE(same_camera);
  // No camera was set, so clearing it changes nothing and the result equals a default-made change.
  EXPECT_EQ(same_camera.value(), SettingsChange{});
  auto out = persist_settings(bridge.app(), {{"devices.audioOut", "speakers"}});
  ASSERT_TRUE(out);
  // The devices are reported as a set. Changing only the output also brings the current input,
  // here the system default, and the camera, here none.
  EXPECT_EQ(out.value().devices,
            (DeviceChange{std::string(core::kSystemDefaultAudioInput), "speakers", std::nullopt}));
}

TEST(SettingsCommands, RefusedPatchesChangeNothing) {
  Bridge bridge;
  const std::size_t before = bridge.snapshots().size();
  // This section of the profile has a command of its own, so the general patch is refused as a
  // whole. File, snapshots and settings in memory must all stay as they were.
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"profile", {{"ovidra", json::object()}}}}}}),
      "error: Ungültige Einstellungen: profile.ovidra: use the explicit Ovidra profile command");
  EXPECT_FALSE(fs::exists(bridge.settings_file()));
  EXPECT_EQ(bridge.snapshots().size(), before);
  EXPECT_EQ(bridge.state()->snapshot().settings, core::Settings{});
}

// A curtain list too long for the settings file is refused before its entries
// are compared; a long list the file holds opens with its repeats dropped.
TEST(SettingsCommands, LongCurtainLists) {
  // In compact form each entry takes about 35 bytes, so 100,000 of them come to more than 3 MB.
  json custom = json::array();
  for (int i = 0; i < 100'000; ++i)
    custom.push_back({{"os", "linux"}, {"id", "org.app" + std::to_string(i)}});
  {
    Bridge bridge;
    EXPECT_EQ(bridge.call("update_settings", {{"patch", {{"curtain", {{"custom", custom}}}}}}),
              "error: Die Einstellungsdatei ist keine reguläre Datei oder ist zu groß.");
    EXPECT_FALSE(fs::exists(bridge.settings_file()));
  }
  // 13,000 apps, each also named a second time as another spelling of it.
  json stored = json::array();
  // Every even i adds a second spelling, in capitals and with .desktop appended. That makes 6,500
  // repeats, so 19,500 entries go in and 13,000 must come out. The entries are written as
  // two-element arrays, which the settings also accept.
  for (int i = 0; i < 13'000; ++i) {
    stored.push_back({"linux", "org.App" + std::to_string(i)});
    if (i % 2 == 0) stored.push_back({"linux", "ORG.APP" + std::to_string(i) + ".desktop"});
  }
  const fs::path config = fs::temp_directory_path() / "long-curtain-config";
  write_file(config / "settings.json", json{{"curtain", {{"custom", stored}}}}.dump());
  // Guards the test's own premise: a file above 1 MiB could be refused for its size before any
  // repeats were dropped.
  ASSERT_LT(fs::file_size(config / "settings.json"), 1u << 20);
  Bridge bridge(Env{{"QEV_CONFIG_DIR", config.string()}});
  ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
  EXPECT_EQ(bridge.state()->snapshot().settings.curtain.custom.entries().size(), 13'000u);
  fs::remove_all(config);
}

TEST(SettingsCommands, TheOvidraOnboardingIsDeferredOnlyOutsideACall) {
  Bridge bridge;
  // The join state is set by hand, as the command only looks at the state and no real call is
  // needed.
  bridge.state()->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  EXPECT_EQ(bridge.call("defer_ovidra_onboarding", json::object(), "panel"),
            "error: " + std::string(kIdentityOnlyBeforeACall));
  // The refusal comes before the save, so no settings file has been created.
  EXPECT_FALSE(fs::exists(bridge.settings_file()));
  bridge.state()->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_EQ(bridge.call("defer_ovidra_onboarding", json::object(), "panel"), "null");
  EXPECT_EQ(
      json::parse(read_file(bridge.settings_file()))["profile"]["ovidra"]["onboardingDeferred"],
      true);
  EXPECT_TRUE(bridge.state()->snapshot().settings.profile.ovidra.onboarding_deferred);
  EXPECT_EQ(bridge.snapshots().back()["settings"]["profile"]["ovidra"]["onboardingDeferred"], true);
}

// Whatever the panel sends, the calendar onboarding is put off: saved,
// shown in one new snapshot and, being a calendar setting, followed by one
// refresh; asking again changes nothing more.
TEST(SettingsCommands, TheCalendarOnboardingIsPutOffWhateverThePanelSends) {
  Bridge bridge;
  const std::size_t before = bridge.snapshots().size();
  // The argument says false, yet true is stored. The command ignores what it is sent.
  EXPECT_EQ(bridge.call("defer_calendar_onboarding", {{"onboardingDeferred", false}}, "panel"),
            "null");
  EXPECT_EQ(json::parse(read_file(bridge.settings_file()))["calendar"]["onboardingDeferred"], true);
  const auto snaps = bridge.snapshots();
  ASSERT_EQ(snaps.size(), before + 1);
  EXPECT_EQ(snaps.back()["settings"]["calendar"]["onboardingDeferred"], true);
  EXPECT_EQ(bridge.refresh().requests, 1);

  EXPECT_EQ(bridge.call("defer_calendar_onboarding", json::object(), "panel"), "null");
  EXPECT_EQ(bridge.refresh().requests, 1) << "nothing changed, nothing to refresh";
  EXPECT_TRUE(bridge.state()->snapshot().settings.calendar.onboarding_deferred);

  // The permission runs opposite to update_settings: the panel may call this one and the settings
  // window may not.
  EXPECT_EQ(bridge.call("defer_calendar_onboarding", json::object(), "settings"),
            "error: Command defer_calendar_onboarding not allowed by ACL");
  // A settings file edited outside the app is never written over.
  write_file(bridge.settings_file(), "{}");
  // The onboarding is already deferred in memory, so the outside edit is reported even for a save
  // that would change nothing.
  EXPECT_EQ(
      bridge.call("defer_calendar_onboarding", json::object(), "panel"),
      "error: Die Einstellungen wurden außerhalb der App geändert. Bitte die App neu starten.");
  EXPECT_EQ(read_file(bridge.settings_file()), "{}");
}

TEST(SettingsCommands, OutsideEditsAreReportedByEachSave) {
  Bridge bridge;
  // Both files are first written by the app itself. Only then can the store notice that the {} put
  // in their place is not its own text.
  ASSERT_EQ(bridge.call("update_settings", {{"patch", {{"pill.orientation", "vertical"}}}}),
            "null");
  ASSERT_TRUE(save_door_switches(bridge.app(), true, std::nullopt));
  write_file(bridge.settings_file(), "{}");
  write_file(bridge.state_file(), "{}");
  const std::size_t before = bridge.snapshots().size();
  EXPECT_EQ(
      bridge.call("update_settings", {{"patch", {{"share.quality", "motion"}}}}),
      "error: Die Einstellungen wurden außerhalb der App geändert. Bitte die App neu starten.");
  // A refused save must not show the windows a setting that never reached the disk.
  EXPECT_EQ(bridge.snapshots().size(), before);
  EXPECT_EQ(
      save_pill_position(bridge.app(), PillPlacement{core::PillCorner::BottomLeft, 4, 5, "HDMI-1"})
          .error(),
      "Die Einstellungen wurden außerhalb der App geändert. Bitte die App neu starten.");
  // The door reports the same cause with a text of its own, so callers cannot rely on one common
  // message.
  EXPECT_EQ(save_door_switches(bridge.app(), false, std::nullopt).error(),
            "Die Türeinstellungen konnten nicht gespeichert werden.");
  EXPECT_EQ(read_file(bridge.state_file()), "{}");
}

TEST(SettingsCommands, DoorSwitchesAndPillPositionGoToTheLocalState) {
  Bridge bridge;
  const auto revision = bridge.state()->snapshot().revision;
  auto door = save_door_switches(bridge.app(), true, std::nullopt);
  ASSERT_TRUE(door) << door.error();
  EXPECT_EQ(door.value().revision, revision + 1);
  // An absent value leaves its switch alone. After (true, none) and then (none, true) both
  // switches are on in the file.
  ASSERT_TRUE(save_door_switches(bridge.app(), std::nullopt, true));
  ASSERT_TRUE(save_pill_position(bridge.app(),
                                 PillPlacement{core::PillCorner::BottomLeft, 4, 5, "HDMI-1"}));
  const json state = json::parse(read_file(bridge.state_file()));
  EXPECT_EQ(state["door"], json({{"enabled", true}, {"doNotDisturb", true}}));
  EXPECT_EQ(state["pill"]["placement"],
            json({{"corner", "bottomLeft"}, {"dx", 4}, {"dy", 5}, {"monitor", "HDMI-1"}}));
}

TEST(SettingsCommands, BeforeTheSetUpTheStoreIsNotThere) {
  // The second argument skips set-up, so the commands are bound while no settings store exists.
  // The door switches answer with a different text from the others.
  Bridge bridge(Env{}, false);
  EXPECT_EQ(bridge.call("update_settings", {{"patch", {{"share.quality", "motion"}}}}),
            "error: Die Einstellungen sind noch nicht geladen.");
  EXPECT_EQ(save_pill_position(bridge.app(), PillPlacement{}).error(),
            "Die Einstellungen sind noch nicht geladen.");
  EXPECT_EQ(save_door_switches(bridge.app(), true, true).error(),
            "Der Einstellungsdienst ist noch nicht bereit.");
  EXPECT_EQ(bridge.call("defer_calendar_onboarding", json::object(), "panel"),
            "error: Die Einstellungen sind noch nicht geladen.");
}

}  // namespace
}  // namespace qev::app::engine_bridge

namespace qev::app::engine_bridge {
namespace {

// Reads the record straight from the store, past the command under test. A failed read and a
// missing record both come back as nullopt.
std::optional<std::string> stored_turn(Bridge& bridge) {
  auto read = bridge.app().managed().get<secret_store::Secrets>()->read_entry(
      secret_store::kTurnCredentialKey);
  if (!read || !read.value()) return std::nullopt;
  return std::string(read.value()->view());
}

// The TURN credential through the command: bounded, stored unchanged, deleted
// by an empty one; the credential's own bytes are zero afterwards.
void turn_credential_round(Bridge& bridge) {
  // 8192 characters is the longest credential accepted, and one more is refused.
  const std::string longest(8192, 'k');
  EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", longest}}), "null");
  EXPECT_EQ(stored_turn(bridge), longest);
  EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", std::string(8193, 'x')}}),
            "error: Die TURN-Zugangsdaten sind zu lang.");
  EXPECT_EQ(stored_turn(bridge), longest) << "a refused credential leaves the record";
  // The leading space and the trailing tab must survive, as trimming would alter a password that
  // really contains them.
  EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", " pass wort\t"}}), "null");
  EXPECT_EQ(stored_turn(bridge), " pass wort\t") << "stored unchanged";
  EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", ""}}), "null");
  EXPECT_EQ(stored_turn(bridge), std::nullopt);
  EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", ""}}), "null")
      << "deleting nothing succeeds";
  // A number fails while the arguments are read, so the error has the form used for bad arguments
  // and not the store's wording.
  EXPECT_TRUE(bridge.call("set_turn_credential", {{"credential", 5}})
                  .starts_with("error: invalid args `credential`"));
}

TEST(TurnCredential, StoredBoundedAndDeletedInTheMemoryStore) {
  Bridge bridge;
  ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
  turn_credential_round(bridge);
  // One length is accepted and the other is over the limit. The caller's string must be
  // overwritten with zeros in both cases and keep its length.
  for (std::size_t size : {std::size_t{12}, std::size_t{8193}}) {
    std::string credential(size, 's');
    (void)store_turn_credential(bridge.app(), credential);
    EXPECT_EQ(credential, std::string(size, '\0')) << size;
  }
  Bridge unloaded({}, false);
  std::string credential = "secret";
  EXPECT_EQ(store_turn_credential(unloaded.app(), credential).error(),
            "Der Secret-Store ist noch nicht geladen.");
  // The wipe does not depend on a store being there: even the early failure leaves no readable
  // credential in the caller's string.
  EXPECT_EQ(credential, std::string(6, '\0'));
}

// Registered a second time under a private session bus with its own keyring.
TEST(TurnCredentialKeyring, RoundTripThroughTheSecretService) {
  if (!std::getenv("QEV_TEST_PRIVATE_BUS")) GTEST_SKIP() << "needs the private session bus";
  // Started before the bridge, whose set-up opens the secret store, and stopped only after the
  // last read.
  secret_store::testing::Keyring keyring;
  ASSERT_TRUE(keyring.start());
  {
    // With the variable removed, set-up opens the system keyring instead of the memory store. The
    // inner block destroys this bridge before the second one looks for the entry.
    Bridge bridge(Env{{"QEV_SECRET_STORE", "<unset>"}});
    ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
    turn_credential_round(bridge);
    // The round ends by deleting the credential, so a fresh one is stored for the next bridge to
    // find.
    EXPECT_EQ(bridge.call("set_turn_credential", {{"credential", "user:pass"}}), "null");
  }
  Bridge again(Env{{"QEV_SECRET_STORE", "<unset>"}});
  ASSERT_TRUE(again.setup_result());
  EXPECT_EQ(stored_turn(again), "user:pass") << "kept by the keyring, not the process";
  keyring.stop();
}

}  // namespace
}  // namespace qev::app::engine_bridge

namespace qev::app::engine_bridge {
namespace {

// The curtain commands: the id rules, covered and missing apps, a share
// refusing every change, and what reaches settings.json.
TEST(CurtainCommands, ChecksIdsAndSavesTheWholeSection) {
  Bridge bridge;
  ASSERT_TRUE(bridge.setup_result()) << bridge.setup_result().error();
  ASSERT_TRUE(calls::Calls::get(bridge.app()));
  // Sends one Linux id through the command and returns the reply, where "null" means accepted.
  const auto add = [&](std::string id) {
    return bridge.call("add_custom_app", {{"identity", {{"os", "linux"}, {"id", id}}}});
  };
  for (const std::string& id :
       {std::string(513, 'x'), std::string("   "), std::string("\u3000"), std::string("a\tb"),
        std::string("a\u0085b"), std::string("a\u007fb"), std::string("")})
    EXPECT_EQ(add(id), "error: Die App-Kennung ist ungültig.") << id.size();
  EXPECT_FALSE(fs::exists(bridge.settings_file())) << "nothing saved after a refusal";

  EXPECT_EQ(add(std::string(512, 'x')), "null");
  EXPECT_EQ(add("org.example.Notes.desktop"), "null");
  // Case and the .desktop ending do not count when ids are compared. An id that is already covered
  // succeeds without a new entry.
  EXPECT_EQ(add("ORG.EXAMPLE.NOTES"), "null") << "already covered";
  const auto builtin =
      std::find_if(core::BUILTIN_CURTAIN_APPS.begin(), core::BUILTIN_CURTAIN_APPS.end(),
                   [](const auto& b) { return b.os == core::Os::Linux; });
  ASSERT_NE(builtin, core::BUILTIN_CURTAIN_APPS.end());
  EXPECT_EQ(add(std::string(builtin->id)), "null") << "the built-in list covers it";
  // Removing an app that was never added succeeds as well, so the caller need not check first.
  EXPECT_EQ(
      bridge.call("remove_custom_app", {{"identity", {{"os", "linux"}, {"id", "never.added"}}}}),
      "null");
  EXPECT_EQ(bridge.call("set_curtain_enabled", {{"enabled", false}}), "null");
  auto saved = json::parse(read_file(bridge.settings_file()))["curtain"];
  EXPECT_EQ(saved["enabled"], false);
  // Four ids were accepted, but the second spelling and the built-in app added nothing. The entry
  // that stays keeps the spelling it was first given.
  ASSERT_EQ(saved["custom"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["custom"][1]["id"], "org.example.Notes.desktop");

  // The removal uses the same loose comparison, so this id finds the entry stored as
  // org.example.Notes.desktop.
  EXPECT_EQ(bridge.call("remove_custom_app",
                        {{"identity", {{"os", "linux"}, {"id", "org.example.notes"}}}}),
            "null");
  EXPECT_EQ(json::parse(read_file(bridge.settings_file()))["curtain"]["custom"].size(), 1u);

  // Viewing is enough to block changes to the curtain, and both commands must leave the file
  // exactly as it was.
  bridge.state()->update([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Viewing; });
  const std::string text = read_file(bridge.settings_file());
  EXPECT_EQ(bridge.call("set_curtain_enabled", {{"enabled", true}}),
            "error: Beende zuerst die Bildschirmfreigabe.");
  EXPECT_EQ(add("during.share"), "error: Beende zuerst die Bildschirmfreigabe.");
  EXPECT_EQ(read_file(bridge.settings_file()), text);
  EXPECT_TRUE(bridge.call("add_custom_app", {{"identity", "x"}})
                  .starts_with("error: invalid args `identity`"));
  // The array form and an unknown member, as the forms read them.
  bridge.state()->update([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Idle; });
  EXPECT_EQ(bridge.call("add_custom_app",
                        {{"identity", json::parse(R"(["linux", "org.example.Array"])")}}),
            "null");
  // The system may also be written as an object with one null member, and the unknown "name" is
  // ignored.
  EXPECT_EQ(bridge.call(
                "add_custom_app",
                {{"identity", json::parse(R"({"os": {"linux": null}, "id": "b", "name": "y"})")}}),
            "null");
  // The array form needs exactly two elements, and the system's name is matched with its case, so
  // "Linux" fails.
  for (const char* bad :
       {R"(["linux"])", R"(["linux", "x", "y"])", R"({"os": "Linux", "id": "x"})"})
    EXPECT_TRUE(bridge.call("add_custom_app", {{"identity", json::parse(bad)}})
                    .starts_with("error: invalid args `identity`"))
        << bad;
  const auto custom = json::parse(read_file(bridge.settings_file()))["curtain"]["custom"];
  // The last entry is still the last accepted one, so none of the malformed identities was added.
  EXPECT_EQ(custom.back()["id"], "b") << custom.dump();
}

}  // namespace
}  // namespace qev::app::engine_bridge
