// The call's audio routes on a PulseAudio daemon started here (two null
// sinks, two null sources): a route switches between sources, an unplugged
// choice falls back to the default and comes back when plugged in again, no
// capture device stops the input, and the final stop gives the platform device
// back.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <sstream>
#include <thread>

#include "daemon.hpp"
#include "qev/app/devices/audio_route_worker.hpp"
#include "qev/media/audio_endpoint_service.hpp"
#include "qev/rtc_native/factory.hpp"

namespace qev::app::devices {
namespace {

using namespace std::chrono_literals;
using D = AudioDirection;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The devices that the daemon's streams of one kind use, by name: the
// sources of recording streams ("sources", "source-outputs") or the sinks of
// playback streams ("sinks", "sink-inputs").
std::vector<std::string> stream_devices(const std::string& devices, const std::string& streams) {
  std::map<std::string, std::string> names;
  std::istringstream listed(run("pactl list short " + devices + " 2>/dev/null"));
  for (std::string index, name, rest; listed >> index >> name && std::getline(listed, rest);)
    names[index] = name;
  std::vector<std::string> out;
  std::istringstream used(run("pactl list short " + streams + " 2>/dev/null"));
  for (std::string index, device, rest; used >> index >> device && std::getline(used, rest);)
    out.push_back(names[device]);
  return out;
}
std::vector<std::string> recorded_sources() {
  return stream_devices("sources", "source-outputs");
}
std::vector<std::string> played_sinks() {
  return stream_devices("sinks", "sink-inputs");
}

class CallAudioPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new rtc_bridge::test::Daemon;
    started_ = daemon_->start_pulse({"--load=module-null-sink sink_name=qev_spk_a",
                                     "--load=module-null-sink sink_name=qev_spk_b"});
  }
  static void TearDownTestSuite() {
    delete daemon_;  // stops it by its pid
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no PulseAudio daemon could start";
    mic_a_ = load("qev_mic_a");
    mic_b_ = load("qev_mic_b");
    ASSERT_FALSE(mic_a_.empty());
    runner_ = std::thread([this] { io_.run(); });
    factory_ = rtc::native::NativeRtcFactory::create(io_.get_executor());
  }
  void TearDown() override {
    worker_.reset();
    factory_.reset();
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }
  static std::string load(const std::string& name) {
    auto id =
        run("pactl load-module module-null-source source_name=" + name + " description=" + name);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }
  void start(std::string input_choice) {
    auto factory = factory_;
    worker_ = std::make_unique<AudioRouteWorker>(
        [factory](const std::shared_ptr<media::AudioEndpointService>& directory) {
          return std::make_shared<NativeAudioBackend>(
              factory, std::make_shared<rtc::native::PlatformAudioStatus>(), directory);
        },
        [] { return media::start_audio_endpoint_service(); }, std::move(input_choice),
        std::string(media::kAudioOutputSystemDefault),
        [this](const AudioSwitchOutcome& o) {
          std::lock_guard lock(mu_);
          outcomes_.push_back(o);
          cv_.notify_all();
        });
  }
  // The next applied outcome that satisfies `want`.
  std::optional<AudioSwitchOutcome> wait_outcome(
      const std::function<bool(const AudioSwitchOutcome&)>& want) {
    std::unique_lock lock(mu_);
    std::optional<AudioSwitchOutcome> found;
    cv_.wait_for(lock, 15s, [&] {
      for (const auto& o : outcomes_)
        if (o.kind == AudioSwitchOutcome::Kind::Applied && want(o)) return found = o, true;
      return false;
    });
    return found;
  }
  static bool wait_devices(const std::function<std::vector<std::string>()>& used,
                           const std::vector<std::string>& want) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (used() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_recording(const std::vector<std::string>& want) {
    return wait_devices(recorded_sources, want);
  }

  static inline rtc_bridge::test::Daemon* daemon_ = nullptr;
  static inline bool started_ = false;
  std::string mic_a_, mic_b_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<rtc::native::NativeRtcFactory> factory_;
  std::unique_ptr<AudioRouteWorker> worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AudioSwitchOutcome> outcomes_;
};

TEST_F(CallAudioPulse, SwitchFallBackAndLoseTheLastMicrophone) {
  start("qev_mic_a");
  auto active = worker_->activate();
  ASSERT_EQ(active.wait_for(15s), std::future_status::ready);
  const auto first = active.get();
  EXPECT_TRUE(first.issues.empty());
  EXPECT_EQ(first.switched, (std::vector<D>{D::Input, D::Output}));
  ASSERT_TRUE(wait_recording({"qev_mic_a"}));

  // The user picks the other microphone during the call.
  ASSERT_TRUE(worker_->switch_device(D::Input, "qev_mic_b"));
  auto switched = wait_outcome([](const auto& o) { return o.sequence == 1; });
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->input.applied, std::optional<std::string>("qev_mic_b"));
  EXPECT_EQ(switched->input.selected, "qev_mic_b");
  ASSERT_TRUE(wait_recording({"qev_mic_b"}));

  // The chosen source is unplugged: the route falls back to the system
  // default and the report carries the sentinel as the new choice.
  ASSERT_EQ(std::system(("pactl unload-module " + mic_b_ + " >/dev/null 2>&1").c_str()), 0);
  auto fallen = wait_outcome([](const auto& o) {
    return o.input.selected == media::kAudioInputSystemDefault && o.input.applied.has_value();
  });
  ASSERT_TRUE(fallen);
  EXPECT_EQ(fallen->input.applied, std::optional<std::string>("qev_mic_a"));
  ASSERT_TRUE(wait_recording({"qev_mic_a"}));

  // It is plugged in again: the call goes back to the choice.
  mic_b_ = load("qev_mic_b");
  auto back = wait_outcome([](const auto& o) {
    return o.input.selected == "qev_mic_b" && o.input.applied == "qev_mic_b" && o.sequence == 1;
  });
  ASSERT_TRUE(back);
  ASSERT_TRUE(wait_recording({"qev_mic_b"}));
  ASSERT_EQ(std::system(("pactl unload-module " + mic_b_ + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(wait_recording({"qev_mic_a"}));

  // The last microphone goes: the input stops with its text.
  ASSERT_EQ(std::system(("pactl unload-module " + mic_a_ + " >/dev/null 2>&1").c_str()), 0);
  auto none = wait_outcome([](const auto& o) {
    return !o.report.issues.empty() && o.report.issues[0].text == route_text::kNoMicrophone;
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->input.applied);
  EXPECT_TRUE(wait_recording({}));

  auto last = worker_->join();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->issues.empty());
  EXPECT_EQ(rtc::native::PlatformAudio::holders(*factory_), 0);
}

// A second user on the machine names their own devices as PulseAudio's
// clients do (PULSE_SINK, PULSE_SOURCE): the call's system default plays and
// records there, not on the server's defaults of the first user.
TEST_F(CallAudioPulse, TheSystemDefaultIsTheClientsOwnDevice) {
  ASSERT_EQ(std::system("pactl set-default-sink qev_spk_a && pactl set-default-source qev_mic_a"),
            0);
  struct ClientDevices {
    ClientDevices() {
      ::setenv("PULSE_SINK", "qev_spk_b", 1);
      ::setenv("PULSE_SOURCE", "qev_mic_b", 1);
    }
    ~ClientDevices() {
      ::unsetenv("PULSE_SINK");
      ::unsetenv("PULSE_SOURCE");
    }
  } named;
  start(std::string(media::kAudioInputSystemDefault));
  auto active = worker_->activate();
  ASSERT_EQ(active.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(active.get().issues.empty());
  EXPECT_TRUE(wait_recording({"qev_mic_b"})) << testing::PrintToString(recorded_sources());
  EXPECT_TRUE(wait_devices(played_sinks, {"qev_spk_b"})) << testing::PrintToString(played_sinks());
  ASSERT_TRUE(worker_->join());
}

}  // namespace
}  // namespace qev::app::devices
