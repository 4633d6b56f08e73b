// The endpoint service against a PulseAudio daemon started here: two null
// sinks (one a Bluetooth headset) and a null source.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "pulse_fixture.hpp"
#include "event_debounce.hpp"
#include "qev/media/audio_devices.hpp"
#include "qev/media/audio_endpoint_service.hpp"

namespace qev::media {
namespace {

using namespace std::chrono_literals;

class MapEnv final : public EnvSource {
 public:
  std::optional<std::string> value;  // of every name not in `named`
  std::map<std::string, std::string, std::less<>> named;
  std::optional<std::string> lookup(std::string_view name) const override {
    if (const auto it = named.find(name); it != named.end()) return it->second;
    return value;
  }
};

TEST(EventDebounce, QuietPeriodAndUpperBound) {
  impl::EventDebounce d(120ms, 600ms);
  const impl::EventDebounce::Clock::time_point t0{};
  EXPECT_FALSE(d.fire(t0));
  d.on_event(t0);
  EXPECT_FALSE(d.fire(t0 + 119ms));
  EXPECT_TRUE(d.fire(t0 + 120ms));
  EXPECT_FALSE(d.pending());
  // Events every 50 ms: the bound fires 600 ms after the first one.
  int fired = 0;
  std::vector<int> at;
  for (int ms = 0; ms <= 2000; ms += 10) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    if (ms % 50 == 0) d.on_event(now);
    if (d.fire(now)) at.push_back(ms), ++fired;
  }
  EXPECT_EQ(at.front(), 600);
  EXPECT_EQ(at.at(1), 1250);  // the next burst starts with the event after the call
  EXPECT_FALSE(d.fire(t0 + 2119ms));
  EXPECT_TRUE(d.fire(t0 + 2120ms));
  EXPECT_EQ(fired, 3);
}

TEST(EndpointService, RealDevicesSwitchedOff) {
  MapEnv env;
  env.value = "1";
  const auto r = start_audio_endpoint_service(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, core::DeviceErrorKind::PermissionDenied);
}

TEST(EndpointService, NoServerFailsClearly) {
  MapEnv env;
  setenv("PULSE_SERVER", "unix:/nonexistent/qev-pulse", 1);
  const auto r = start_audio_endpoint_service(env);
  unsetenv("PULSE_SERVER");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, core::DeviceErrorKind::Backend);
  EXPECT_NE(r.error().backend_text.find("audio endpoint request failed"), std::string::npos);
}

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool wait_for_more(int seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return count > seen; });
  }
  int now() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST_F(PulseEndpoints, ListsFollowsDefaultsAndAdditions) {
  MapEnv env;
  auto started = start_audio_endpoint_service(env);
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto service = *started;
  ASSERT_EQ(pactl("set-default-sink qev_spk"), 0);

  auto playback = service->list_endpoints(true);
  ASSERT_TRUE(playback.ok()) << playback.error().text();
  ASSERT_EQ(playback->endpoints.size(), 2u);
  EXPECT_EQ(playback->endpoints[0], (AudioEndpoint{"qev_spk", "Speaker", false}));
  EXPECT_EQ(playback->endpoints[1], (AudioEndpoint{"qev_headset", "Headset", true}));
  EXPECT_EQ(playback->console_default, "qev_spk");
  EXPECT_EQ(playback->communications_default, "qev_headset");
  // The headset is recommended for playback; monitors are no microphones.
  EXPECT_EQ(list_audio_endpoints(*service, true)->recommended, "qev_headset");
  auto capture = list_audio_endpoints(*service, false);
  ASSERT_TRUE(capture.ok());
  ASSERT_EQ(capture->devices.size(), 1u);
  EXPECT_EQ(capture->devices[0].id, "qev_mic");
  EXPECT_EQ(capture->recommended, "qev_mic");

  auto calls = std::make_shared<Calls>();
  service->set_listener(std::make_shared<const std::function<void()>>([calls] {
    std::lock_guard lock(calls->mu);
    ++calls->count;
    calls->cv.notify_all();
  }));

  // A volume step is no change; a default change is.
  ASSERT_EQ(pactl("set-sink-volume qev_spk 50%"), 0);
  ASSERT_EQ(pactl("set-default-sink qev_headset"), 0);
  ASSERT_TRUE(calls->wait_for_more(0));
  EXPECT_EQ(service->list_endpoints(true)->console_default, "qev_headset");

  int seen = calls->now();
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=qev_extra"), 0);
  ASSERT_TRUE(calls->wait_for_more(seen));
  EXPECT_EQ(service->list_endpoints(true)->endpoints.size(), 3u);

  seen = calls->now();
  // Renaming goes through the command-line interface; pactl has no verb for it.
  ASSERT_EQ(std::system("pacmd update-sink-proplist qev_extra device.description=Renamed >/dev/null 2>&1"), 0);
  ASSERT_TRUE(calls->wait_for_more(seen));
  EXPECT_EQ(service->list_endpoints(true)->endpoints.back().name, "Renamed");

  // A cleared listener is released and no longer called.
  service->clear_listener();
  ASSERT_EQ(pactl("set-default-sink qev_spk"), 0);
  EXPECT_EQ(service->list_endpoints(true)->console_default, "qev_spk");
  EXPECT_EQ(calls.use_count(), 1);
}

// PULSE_SINK and PULSE_SOURCE name what a client that names no device gets:
// they are the system default, headset or not, and nothing else stands in
// for a named device that is not there.
TEST_F(PulseEndpoints, TheClientsOwnDevicesAreTheSystemDefault) {
  ASSERT_EQ(pactl("set-default-sink qev_headset"), 0);
  MapEnv env;
  env.named = {{"PULSE_SINK", "qev_spk"}, {"PULSE_SOURCE", "qev_mic"}};
  auto named = start_audio_endpoint_service(env);
  ASSERT_TRUE(named.ok()) << named.error().text();
  const auto playback = list_audio_endpoints(**named, true);
  ASSERT_TRUE(playback.ok());
  EXPECT_EQ(playback->recommended, "qev_spk");
  EXPECT_EQ(audio_device_choices(*playback, true).front().name, "Systemstandard (Speaker)");
  EXPECT_EQ(list_audio_endpoints(**named, false)->recommended, "qev_mic");

  env.named = {{"PULSE_SINK", "qev_gone"}, {"PULSE_SOURCE", "qev_gone"}};
  auto missing = start_audio_endpoint_service(env);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_FALSE(list_audio_endpoints(**missing, true)->recommended);
  EXPECT_FALSE(list_audio_endpoints(**missing, false)->recommended);
}

}  // namespace
}  // namespace qev::media
