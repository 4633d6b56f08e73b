// The application state: revisions, copies, a failing change, and the
// document's keys.
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"

namespace qev::app::state {
namespace {

// Drives AppState through update and snapshot, then checks what is derived from settings and
// environment: the JSON text, the detected shell details and the curtain list. The tests of
// updates build an AppState from the snapshot made here and pass it changes as callables; update
// returns the resulting snapshot, and snapshot returns the current one. The revision ties these
// tests together: it starts at 1 and shows whether a change was applied, rolled back or lost.
AppSnapshot fresh() {
  return AppSnapshot::make(core::Settings::defaults(), "0.19.2", ShellInfo{});
}

TEST(AppState, RevisionsCountUpdatesAndSaturate) {
  AppState state(fresh());
  EXPECT_EQ(state.snapshot().revision, 1u);
  AppSnapshot last;
  // An empty change still counts as an update, so three of them take the revision from 1 to 4.
  for (int i = 0; i < 3; ++i) last = state.update([](AppSnapshot&) {});
  EXPECT_EQ(last.revision, 4u);
  EXPECT_EQ(state.snapshot().revision, 4u);

  state.update([](AppSnapshot& s) { s.revision = 7; });  // a change cannot move the revision
  // The revision is set after the change has run: 4 becomes 5, not the 7 written by the callable
  // nor the 8 that would follow from it.
  EXPECT_EQ(state.snapshot().revision, 5u);

  AppSnapshot top = fresh();
  // AppState keeps the revision it is given, so this one starts at the largest value. A plain
  // increment would wrap to 0 and make the newest state look like the oldest; the update has to
  // stay at the maximum instead.
  top.revision = std::numeric_limits<std::uint64_t>::max();
  AppState full(top);
  EXPECT_EQ(full.update([](AppSnapshot&) {}).revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(AppState, AThrowingChangeLeavesNothingHalfApplied) {
  AppState state(fresh());
  // Two fields are changed before the throw, so an update that worked directly on the stored state
  // would leave InCall and "9" behind. The exception also has to reach the caller of update.
  EXPECT_THROW(state.update([](AppSnapshot& s) {
    s.join.state = JoinState::InCall;
    s.call_generation = "9";
    throw std::runtime_error("midway");
  }),
               std::runtime_error);
  const AppSnapshot now = state.snapshot();
  EXPECT_EQ(now.revision, 1u);
  EXPECT_EQ(now.join.state, JoinState::Idle);
  EXPECT_EQ(now.call_generation, "0");
  // The failed change used up no revision, so the next good one gets 2. It also shows that update
  // can still be called after a throw; a lock left held would hang here.
  EXPECT_EQ(state.update([](AppSnapshot& s) { s.call_generation = "1"; }).revision, 2u);
}

TEST(AppState, ConcurrentUpdatesApplyOneAtATime) {
  AppState state(fresh());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        state.update([](AppSnapshot& s) {
          // This reads, adds and writes back, so two threads that read the same count would lose a
          // step. The total comes out right only if the whole callable runs without another update
          // in between.
          s.call_generation = std::to_string(std::stoi(s.call_generation) + 1);
        });
    });
  // The threads hold a reference to state, and destroying a std::thread that is still joinable
  // ends the process, so they are joined before the result is read.
  for (auto& t : threads) t.join();
  const auto now = state.snapshot();
  // Four threads with 250 updates make 1000 changes on top of the starting revision 1.
  EXPECT_EQ(now.revision, 1001u);
  EXPECT_EQ(now.call_generation, "1000");
}

TEST(Snapshot, DocumentKeysInOrder) {
  AppSnapshot s = fresh();
  s.join.code = "abc";
  s.curtain.apps.clear();  // their names have spaces
  const std::string text = s.to_json().value();
  // The search covers values as well as separators, so a space in any text of this snapshot would
  // fail it too.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  // The ordered variant keeps the keys as they stand in the text. Plain nlohmann::json sorts them
  // by name, which would hide a change of order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision",
                                            "callGeneration",
                                            "appVersion",
                                            "settings",
                                            "shell",
                                            "join",
                                            "status",
                                            "signaling",
                                            "me",
                                            "roster",
                                            "devices",
                                            "media",
                                            "share",
                                            "reactions",
                                            "door",
                                            "contacts",
                                            "contactChats",
                                            "identity",
                                            "calendar",
                                            "chat",
                                            "transfers",
                                            "recordingConsent",
                                            "meetingRecordings",
                                            "recordingAvailable",
                                            "curtain",
                                            "updates",
                                            "errors"}));
  // Comparing the dumped text pins the nested key order along with the values of a default
  // ShellInfo.
  EXPECT_EQ(doc["shell"].dump(),
            R"({"os":"linux","session":"x11","trayBackend":"appIndicator","layerShell":false,)"
            R"("capture":{"window":"strong","monitor":"masked"},"pillMode":"floating"})");
  // Unset fields appear as null instead of being left out, so a reader of the document finds the
  // same keys with or without a value.
  EXPECT_EQ(
      doc["join"].dump(),
      R"({"state":"idle","error":null,"errorCode":null,"code":"abc","link":null,"waitingFor":null,)"
      R"("doorChallengePending":false,"doorChallengeResponding":false,"doorChallengeFailed":false})");
  EXPECT_EQ(doc["settings"].begin().key(), "version");
  EXPECT_EQ(doc["appVersion"], "0.19.2");
  // The generation is a JSON string; the number 0 would not compare equal.
  EXPECT_EQ(doc["callGeneration"], "0");
}

TEST(Snapshot, SessionFromTheEnvironment) {
  using surface::testing::MapEnv;
  struct Case {
    std::map<std::string, std::string> env;
    const char* session;
    // Rows that name no pill mode or monitor value take these defaults, which is what the Wayland
    // rows rely on.
    const char* pill_mode = "normal";
    // A display share is refused where own windows cannot be kept out of it.
    const char* monitor = "unavailable";
  };
  // Without a session type, or with one such as "tty", the result is x11. A Wayland display beside
  // an x11 session keeps x11 and the floating pill but loses the masked monitor. Under Wayland the
  // desktop name picks the variant, also from a list such as "ubuntu:GNOME"; an unknown or absent
  // name gives waylandOther.
  const Case cases[] = {
      {{}, "x11", "floating", "masked"},
      {{{"XDG_SESSION_TYPE", "x11"}}, "x11", "floating", "masked"},
      {{{"XDG_SESSION_TYPE", "tty"}}, "x11", "floating", "masked"},
      {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "x11", "floating"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, "waylandKde"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "waylandGnome"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "sway"}}, "waylandOther"},
      {{{"XDG_SESSION_TYPE", "wayland"}}, "waylandOther"},
  };
  for (const auto& c : cases) {
    const auto info = ShellInfo::detect(MapEnv(c.env));
    EXPECT_EQ(name(info.session), c.session);
    EXPECT_EQ(name(info.pill_mode), c.pill_mode) << c.session;
    EXPECT_EQ(name(info.capture_monitor), c.monitor) << c.session;
    EXPECT_EQ(name(info.capture_window), "strong") << c.session;
    EXPECT_EQ(name(info.os), "linux");
  }
}

TEST(AppState, TheCurtainListIsThisSystemsBuiltInsThenTheUsersOwn) {
  auto settings = core::Settings::defaults();
  // Switching the curtain off does not empty its list: the apps are still expected below.
  settings.curtain.enabled = false;
  settings.curtain.custom = core::CurtainList(
      {{"org.example.Vault", core::Os::Linux},
       {"com.example.mac", core::Os::Macos},
       {"org.signal.Signal", core::Os::Linux}});  // repeats a built-in: listed twice
  AppSnapshot s = AppSnapshot::make(settings, "0.19.2", ShellInfo{});
  EXPECT_FALSE(s.curtain.enabled);
  std::vector<std::string> listed;
  for (const auto& app : s.curtain.apps) {
    EXPECT_EQ(app.identity.os, core::Os::Linux);
    EXPECT_FALSE(app.running);
    // An app from the user's own list has no display name, so its identifier stands in for it.
    listed.push_back(app.identity.id + (app.builtin ? " builtin " : " own ") + app.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "org.keepassxc.KeePassXC builtin KeePassXC",
                        "com.bitwarden.desktop builtin Bitwarden",
                        "org.telegram.desktop builtin Telegram",
                        "org.signal.Signal builtin Signal",
                        "org.gnome.seahorse.Application builtin Passwords and Keys",
                        "org.kde.kwalletmanager builtin KWalletManager",
                        "org.example.Vault own org.example.Vault",
                        "org.signal.Signal own org.signal.Signal",
                    }));
  EXPECT_EQ(s.settings.curtain.custom.entries().size(), 3u)
      << "the macOS entry stays in the settings";
  // A rebuild forgets the running marks.
  s.curtain.apps[0].running = true;
  // The refresh rebuilds the list inside s, so the entry is looked up again afterwards instead of
  // through a reference kept from before.
  refresh_curtain_apps(s);
  EXPECT_FALSE(s.curtain.apps[0].running);
}

}  // namespace
}  // namespace qev::app::state
