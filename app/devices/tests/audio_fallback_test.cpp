// The fallback of a vanished audio choice over the application state.
#include <gtest/gtest.h>

#include "qev/app/devices/audio_fallback.hpp"
#include "qev/log/capture.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {
namespace {

const std::string kIn(media::kAudioInputSystemDefault);
const std::string kOut(media::kAudioOutputSystemDefault);

// Application state with a scripted save. The save writes the patch into the state as well,
// because a second run must see the new choice to prove that it has nothing left to do.
struct Fixture {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  std::vector<nlohmann::json> saves;
  bool save_fails = false;
  int emits = 0;
  SettingsSave save =
      [this](const nlohmann::json& patch) -> tavro::support::Result<void, std::string> {
    // Recorded before the failure is decided, so saves counts attempts, including the failed ones.
    saves.push_back(patch);
    if (save_fails) return tavro::support::err(std::string("disk full"));
    // A patch may name one direction only; the other setting must then keep its value.
    app.update([&](state::AppSnapshot& s) {
      if (patch["devices"].contains("audioIn"))
        s.settings.devices.audio_in = patch["devices"]["audioIn"];
      if (patch["devices"].contains("audioOut"))
        s.settings.devices.audio_out = patch["devices"]["audioOut"];
    });
    return tavro::support::Ok{};
  };
  SnapshotEmit emit = [this](const state::AppSnapshot&) { ++emits; };
  void stored(std::string in, std::string out) {
    app.update([&](state::AppSnapshot& s) {
      s.settings.devices.audio_in = in;
      s.settings.devices.audio_out = out;
    });
  }
  // The listed devices are fixed: "mic" and "spk" exist beside the system defaults, so choices
  // such as "headset" or "usb-spk" count as missing.
  void run(bool call_running = false) {
    run_audio_route_fallback(app, call_running, {kIn, "mic"}, {kOut, "spk"}, save, emit);
  }
  // Counts the entries instead of looking for one, so a duplicate error would show.
  std::size_t persist_errors() {
    const auto s = app.snapshot();
    return std::count_if(s.errors.begin(), s.errors.end(),
                         [](const forms::ErrorEntry& e) { return e.id == kPersistErrorId; });
  }
};

// A case without an expected patch must not save at all. Otherwise the patch must match exactly,
// so an untouched direction may not appear in it: with "headset" and "spk" stored, it holds
// audioIn alone.
TEST(AudioRouteFallback, SavesTheSystemDefaultForMissingChoicesOnly) {
  struct Case {
    const char* name;
    std::string in, out;
    bool call_running;
    std::optional<nlohmann::json> want;
  };
  const Case cases[] = {
      {"unplugged headset, speaker still there", "headset", "spk", false,
       nlohmann::json{{"devices", {{"audioIn", kIn}}}}},
      {"both missing: one save", "headset", "usb-spk", false,
       nlohmann::json{{"devices", {{"audioIn", kIn}, {"audioOut", kOut}}}}},
      {"sentinels stay", kIn, kOut, false, std::nullopt},
      {"not during a call", "headset", "spk", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stored(c.in, c.out);
    f.run(c.call_running);
    if (!c.want) {
      EXPECT_TRUE(f.saves.empty());
      continue;
    }
    ASSERT_EQ(f.saves.size(), 1u);
    EXPECT_EQ(f.saves[0], *c.want);
    // A second listing finds nothing more to change.
    f.run();
    EXPECT_EQ(f.saves.size(), 1u);
  }
}

// Two failing runs make two save attempts but leave one error entry. The third run saves, removes
// the entry and emits once; clearing an error that is already gone emits nothing.
TEST(AudioRouteFallback, AFailedSaveShowsOneErrorUntilASaveWorks) {
  Fixture f;
  f.stored("headset", "spk");
  f.save_fails = true;
  log::Capture capture;
  f.run();
  f.run();
  EXPECT_EQ(f.persist_errors(), 1u);
  EXPECT_EQ(f.saves.size(),
            2u);  // the choice keeps the missing device, so each listing tries again
  EXPECT_TRUE(capture.contains_message("could not persist missing audio route fallback"));
  f.save_fails = false;
  // Taken after the failing runs, so the checks below count the emissions of the working save
  // alone.
  const int emits = f.emits;
  f.run();
  EXPECT_EQ(f.persist_errors(), 0u);
  EXPECT_EQ(f.emits, emits + 1);
  // Nothing to clear: nothing emitted.
  set_audio_persist_error(f.app, false, f.emit);
  EXPECT_EQ(f.emits, emits + 1);
}

}  // namespace
}  // namespace qev::app::devices

namespace qev::app::devices {
namespace {

// Builds a successful outcome with fixed device lists, two inputs and one output. The arguments
// are the chosen ids that are compared with the stored settings.
AudioSwitchOutcome applied(std::string in, std::string out) {
  AudioSwitchOutcome o;
  o.kind = AudioSwitchOutcome::Kind::Applied;
  o.input = {{{kIn, "Systemstandard (Mic)"}, {"mic", "Mic"}}, std::move(in), "mic"};
  o.output = {{{kOut, "Systemstandard (Spk)"}}, std::move(out), std::nullopt};
  return o;
}

// Starts with three old errors, all of which must be gone after the first outcome: it reports the
// output as switched and its save succeeds. The one error left is then the new one for the input.
// The later steps reuse the same state, so their order matters.
TEST(AudioSelectionPersist, SavesWhatChangedAndFollowsTheReport) {
  state::AppState app{state::AppSnapshot::make(core::Settings{}, "1.0.0", {})};
  app.update([](state::AppSnapshot& s) {
    s.errors.push_back(
        {"audio:output", forms::ErrorClass::Feature, forms::ErrorArea::Audio, "old", {}});
    s.errors.push_back(
        {"feature:audio", forms::ErrorClass::Feature, forms::ErrorArea::Audio, "old", {}});
    s.errors.push_back(
        {"audio:persist", forms::ErrorClass::Feature, forms::ErrorArea::Audio, "old", {}});
  });
  std::vector<nlohmann::json> saves;
  const DeviceSave save =
      [&](const nlohmann::json& p) -> tavro::support::Result<core::DeviceSettings, std::string> {
    saves.push_back(p);
    core::DeviceSettings d;
    // Answers with the settings as a store would; a patch without audioIn yields the system
    // default.
    d.audio_in = p["devices"].value("audioIn", kIn);
    return d;
  };
  // The speaker switched, the microphone has an issue; only the microphone's choice changed.
  auto o = applied("mic", kOut);
  o.report.switched = {AudioDirection::Output};
  o.report.issues = {
      {std::string(route_text::kInputFailed), IssueKind::SwitchFailed, AudioDirection::Input}};
  persist_audio_selection(app, o, save, nullptr);
  ASSERT_EQ(saves.size(), 1u);
  // The output id equals the stored system default, so it must not appear in the patch.
  EXPECT_EQ(saves[0], (nlohmann::json{{"devices", {{"audioIn", "mic"}}}}));
  auto s = app.snapshot();
  EXPECT_EQ(s.settings.devices.audio_in, "mic");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].id, "audio:input");
  EXPECT_EQ(s.errors[0].text, route_text::kInputFailed);
  EXPECT_EQ(s.devices.audio_in.size(), 2u);
  // The same devices again: nothing to save, nothing written.
  persist_audio_selection(app, applied("mic", kOut), save, nullptr);
  EXPECT_EQ(saves.size(), 1u);
  // A refused save shows the store's text.
  const DeviceSave refuse =
      [](const nlohmann::json&) -> tavro::support::Result<core::DeviceSettings, std::string> {
    return tavro::support::err(std::string("Die Einstellungen konnten nicht gespeichert werden."));
  };
  // The outcome says "spk", but the refused save must leave the stored output at the system
  // default.
  persist_audio_selection(app, applied("mic", "spk"), refuse, nullptr);
  s = app.snapshot();
  EXPECT_EQ(s.settings.devices.audio_out, kOut);
  ASSERT_EQ(s.errors.back().id, kPersistErrorId);
  EXPECT_EQ(s.errors.back().text, "Die Einstellungen konnten nicht gespeichert werden.");
  // The worker did not start.
  AudioSwitchOutcome failed;
  persist_audio_selection(app, failed, save, nullptr);
  persist_audio_selection(app, failed, save, nullptr);
  s = app.snapshot();
  EXPECT_EQ(std::count_if(s.errors.begin(), s.errors.end(),
                          [](const auto& e) { return e.id == "feature:audio"; }),
            1);
}

}  // namespace
}  // namespace qev::app::devices
