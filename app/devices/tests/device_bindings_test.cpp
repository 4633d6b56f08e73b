// The device commands through the app's dispatch, on a real application
// handle and call service with real devices switched off.
#include <gtest/gtest.h>

#include <condition_variable>

#include "fixture.hpp"
#include "qev/app/devices/device_bindings.hpp"

namespace qev::app::devices {
namespace {

struct Commands {
  calls::test::Fixture f;
  commands::Dispatch dispatch{
      [this](std::function<void()> job) { f.runtime.spawn(std::move(job)); }};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;

  Commands() { bind_device_commands(f.app, dispatch); }
  std::string call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = answers.size();
    }
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.reply = commands::Reply(name, [this](commands::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(a ? a.value().text : "error: " + a.error());
      cv.notify_all();
    });
    EXPECT_TRUE(dispatch.invoke(c)) << name;
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() > before; }));
    return answers.back();
  }
};

TEST(DeviceCommandBindings, AnswersOfTheDispatch) {
  Commands c;
  const auto revision = c.f.state->snapshot().revision;
  const std::pair<std::pair<std::string, nlohmann::json>, std::string> table[] = {
      {{"system_access_status", {}}, R"({"screen":"unknown","accessibility":"unknown"})"},
      {{"request_permissions", {}},
       "error: Gerätefreigaben sind in der isolierten Testumgebung gesperrt."},
      {{"set_camera_mode", {{"mode", "always"}}}, "error: Es läuft kein Gespräch."},
      {{"select_device", {{"kind", "camera"}, {"id", ""}}},
       "error: Die Gerätekennung ist ungültig."},
      {{"select_device", {{"kind", "audioIn"}, {"id", "a\tb"}}},
       "error: Die Gerätekennung ist ungültig."},
      {{"open_screen_privacy_settings", {}},
       "error: Die Bildschirm-Datenschutzeinstellungen gibt es hier nur unter macOS."},
      {{"open_microphone_privacy_settings", {}}, "null"},
  };
  for (const auto& [command, answer] : table)
    EXPECT_EQ(
        c.call(command.first, command.second.is_null() ? nlohmann::json::object() : command.second),
        answer)
        << command.first;
  EXPECT_EQ(c.f.state->snapshot().revision, revision);  // nothing above touched the snapshot
  EXPECT_TRUE(
      c.call("select_device", {{"kind", "speaker"}}).starts_with("error: invalid args `kind`"));
  EXPECT_TRUE(c.call("set_camera_mode", nlohmann::json::object()).starts_with("error:"));
}

TEST(DeviceCommandBindings, InACallTheAudioChoiceGoesToTheCallNotTheSettings) {
  Commands c;
  c.f.start_call();
  const auto settings = c.f.state->snapshot().settings;
  EXPECT_EQ(c.call("select_device", {{"kind", "audioOut"}}),
            "error: Audiogeräte sind noch nicht verfügbar.");
  auto devices = c.f.app.managed().get<CallDevices>();
  ASSERT_TRUE(devices);
  std::vector<std::string> queued;
  devices->audio.queue_switch = [&](AudioKind k, const std::string& id) {
    queued.push_back((k == AudioKind::Input ? "in " : "out ") + id);
    return true;
  };
  EXPECT_EQ(c.call("select_device", {{"kind", "audioOut"}}), "null");
  EXPECT_EQ(c.call("select_device", {{"kind", "audioIn"}, {"id", "usb-mic"}}), "null");
  EXPECT_EQ(queued, (std::vector<std::string>{"out qev.audio.systemDefault", "in usb-mic"}));
  EXPECT_EQ(c.f.state->snapshot().settings, settings);
  EXPECT_EQ(c.call("set_camera_mode", {{"mode", "off"}}),
            "error: Der Kameradienst ist nicht verfügbar.");
}

}  // namespace
}  // namespace qev::app::devices
