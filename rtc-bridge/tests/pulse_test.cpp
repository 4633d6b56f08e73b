// The platform audio device against a PulseAudio daemon this test starts
// (null sinks; a sink's monitor serves as microphone) and stops again.
// Skipped where no daemon can start.
#include <gtest/gtest.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "audio_device/pulse_device.hpp"
#include "daemon.hpp"
#include "harness.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/audio_device.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

class PulseDaemon {
 public:
  bool start() {
    return daemon_.start_pulse(
        {"--load=module-null-sink sink_name=qev_spk", "--load=module-null-sink sink_name=qev_mic",
         "--load=module-null-sink sink_name=qev_room",
         "--load=module-loopback source=qev_spk.monitor sink=qev_room latency_msec=60"});
  }
  void stop() { daemon_.stop(); }

 private:
  Daemon daemon_;
};

// Plays a tone into a sink, or records a sink's monitor, in a pipeline of the test's own.
GstElement* play_tone(const char* sink, int frequency) {
  const std::string launch = "audiotestsrc is-live=true wave=sine volume=0.5 freq=" + std::to_string(frequency) +
                             " ! pulsesink device=" + sink;
  GstElement* p = gst_parse_launch(launch.c_str(), nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  return p;
}

class MonitorRecorder {
 public:
  explicit MonitorRecorder(const char* source) {
    const std::string launch = std::string("pulsesrc device=") + source +
                               " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
                               "appsink name=out sync=false emit-signals=false";
    pipeline_ = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstAppSinkCallbacks cb{};
    cb.new_sample = [](GstAppSink* s, gpointer d) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(s);
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(sample);
      auto* r = static_cast<ReceivedAudio*>(d);
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        std::lock_guard lock(r->mu);
        r->rate = 48000;
        auto* p = reinterpret_cast<const std::int16_t*>(map.data);
        r->samples.insert(r->samples.end(), p, p + map.size / 2);
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &cb, received.get(), nullptr);
    gst_object_unref(out);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~MonitorRecorder() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  std::shared_ptr<ReceivedAudio> received = std::make_shared<ReceivedAudio>();

 private:
  GstElement* pipeline_ = nullptr;
};

int index_of(AudioDeviceController& c, bool playout, const std::string& id) {
  const int n = playout ? c.playout_devices() : c.recording_devices();
  for (int i = 0; i < n; ++i)
    if ((playout ? c.playout_device_guid(static_cast<std::uint16_t>(i))
                 : c.recording_device_guid(static_cast<std::uint16_t>(i))) == id)
      return i;
  return -1;
}

struct PulseFixture : ::testing::Test {
  void SetUp() override {
    if (!daemon.start()) GTEST_SKIP() << "no PulseAudio daemon could be started here";
  }
  PulseDaemon daemon;
};

TEST_F(PulseFixture, MicrophoneAudioReachesTheOtherPeer) {
  LoopbackPair pair;
  auto controller = pair.factory->audio_device_controller();
  ASSERT_TRUE(controller->acquire_platform_adm());
  const int mic = index_of(*controller, false, "qev_mic.monitor");
  ASSERT_GE(mic, 0);
  EXPECT_FALSE(controller->recording_device_name(static_cast<std::uint16_t>(mic)).empty());
  ASSERT_TRUE(controller->set_recording_device(static_cast<std::uint16_t>(mic)));
  controller->set_recording_enabled(true);
  GstElement* tone = play_tone("qev_mic", 600);
  auto track = pair.factory->create_device_audio_source("qev-audio-0");
  ASSERT_NE(track, nullptr);
  ASSERT_TRUE(pair.a->add_track(track, {"qev"}).ok());
  ASSERT_TRUE(pair.negotiate());
  auto received = std::make_shared<ReceivedAudio>();
  auto sink = new_native_audio_sink(std::make_unique<AudioCollector>(received), 48000, 1);
  auto remote = std::static_pointer_cast<AudioTrack>(pair.b->transceivers()[0]->receiver()->track());
  remote->add_sink(sink);
  EXPECT_TRUE(eventually([&] { return std::abs(received->frequency() - 600.0) < 30.0; }))
      << "frequency " << received->frequency();
  remote->remove_sink(sink);
  gst_element_set_state(tone, GST_STATE_NULL);
  gst_object_unref(tone);
  controller->release_platform_adm();
}

TEST_F(PulseFixture, RemoteAudioIsPlayedOnTheChosenOutput) {
  LoopbackPair pair;
  auto controller = pair.factory->audio_device_controller();
  ASSERT_TRUE(controller->acquire_platform_adm());
  const int speaker = index_of(*controller, true, "qev_spk");
  ASSERT_GE(speaker, 0);
  ASSERT_TRUE(controller->set_playout_device(static_cast<std::uint16_t>(speaker)));
  controller->set_playout_enabled(true);
  MonitorRecorder recorder("qev_spk.monitor");
  auto source = new_audio_track_source({}, 48000, 1, 100);
  ASSERT_TRUE(pair.a->add_track(pair.factory->create_audio_track("qev-audio-0", source), {"qev"}).ok());
  ASSERT_TRUE(pair.negotiate());
  ToneProducer tone(source, 800.0);
  tone.start();
  EXPECT_TRUE(eventually([&] { return std::abs(recorder.received->frequency() - 800.0) < 30.0; }))
      << "frequency " << recorder.received->frequency();
  tone.stop();
  controller->release_platform_adm();
}

// Plays tone bursts of random pitch and length with pauses, like speech:
// neither steady (the noise suppressor would take it) nor periodic (a
// canceller fed the wrong moment would still match). Keeps what it hears.
class BurstTransport : public impl::AudioTransport {
 public:
  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t n, std::size_t, std::size_t,
                                       std::uint32_t rate) override {
    std::lock_guard lock(heard->mu);
    heard->rate = static_cast<int>(rate);
    const auto* s = static_cast<const std::int16_t*>(samples);
    heard->samples.insert(heard->samples.end(), s, s + n);
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t n, std::size_t, std::size_t channels, std::uint32_t rate, void* out,
                                std::size_t& written, std::int64_t*, std::int64_t*) override {
    auto* d = static_cast<std::int16_t*>(out);
    for (std::size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        left_ = std::uniform_int_distribution<int>(rate / 20, rate / 4)(random_);
        amplitude_ = std::bernoulli_distribution(0.3)(random_) ? 0.0
                                                                : std::uniform_real_distribution(4000.0, 12000.0)(random_);
        step_ = 2 * M_PI * std::uniform_real_distribution(200.0, 3000.0)(random_) / rate;
      }
      --left_;
      phase_ += step_;
      const auto v = static_cast<std::int16_t>(amplitude_ * std::sin(phase_));
      for (std::size_t c = 0; c < channels; ++c) d[i * channels + c] = v;
    }
    written = n;
    return 0;
  }
  std::shared_ptr<ReceivedAudio> heard = std::make_shared<ReceivedAudio>();

 private:
  std::mt19937 random_{7};
  int left_ = 0;
  double amplitude_ = 0, step_ = 0, phase_ = 0;
};

// Level of what was heard from sample `from` on, leaving out the first
// second (the canceller learns the echo); at least 1.5 s of it.
double level_from(ReceivedAudio& heard, std::size_t from) {
  std::lock_guard lock(heard.mu);
  from += 48000;
  EXPECT_GE(heard.samples.size(), from + 72000) << "the microphone stopped";
  if (heard.samples.size() <= from) return 0;
  double sum = 0;
  for (std::size_t i = from; i < heard.samples.size(); ++i) sum += double(heard.samples[i]) * heard.samples[i];
  return std::sqrt(sum / static_cast<double>(heard.samples.size() - from));
}
std::size_t heard_so_far(ReceivedAudio& heard) {
  std::lock_guard lock(heard.mu);
  return heard.samples.size();
}

std::uint16_t device_index(impl::AudioDeviceModule& device, bool playout, const std::string& id) {
  const int n = playout ? device.PlayoutDevices() : device.RecordingDevices();
  for (int i = 0; i < n; ++i) {
    char name[impl::kAdmMaxDeviceNameSize], guid[impl::kAdmMaxDeviceNameSize];
    const auto index = static_cast<std::uint16_t>(i);
    if ((playout ? device.PlayoutDeviceName(index, name, guid) : device.RecordingDeviceName(index, name, guid)) ==
            0 &&
        guid == id)
      return index;
  }
  ADD_FAILURE() << "no device " << id;
  return 0;
}

// The room as microphone: everything the speaker plays comes back as echo,
// 60 ms later. Not the speaker's own monitor: that hears each block when the
// sink mixes it, some 30 ms before it is heard, where a room's echo comes
// after. A second device without playout hears it uncancelled, beside the first,
// whichever of playout and recording started first, and after playout restarts.
TEST_F(PulseFixture, ThePlayedAudioIsCancelledFromTheMicrophone) {
  auto device = impl::make_pulse_device();
  auto bystander = impl::make_pulse_device();
  ASSERT_EQ(device->Init(), 0);
  ASSERT_EQ(bystander->Init(), 0);
  BurstTransport transport, bystander_ears;
  device->RegisterAudioCallback(&transport);
  bystander->RegisterAudioCallback(&bystander_ears);
  ASSERT_EQ(device->SetPlayoutDevice(device_index(*device, true, "qev_spk")), 0);
  ASSERT_EQ(device->SetRecordingDevice(device_index(*device, false, "qev_room.monitor")), 0);
  ASSERT_EQ(bystander->SetRecordingDevice(device_index(*bystander, false, "qev_room.monitor")), 0);
  // The null sink wakes slowly (nothing is played for its first two seconds);
  // a sound card is awake or wakes in a moment. Silence keeps it awake.
  GstElement* awake =
      gst_parse_launch("audiotestsrc is-live=true wave=silence ! pulsesink device=qev_spk", nullptr);
  gst_element_set_state(awake, GST_STATE_PLAYING);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(bystander->StartRecording(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(device->StartRecording(), 0);  // well after playout
  std::size_t mine = heard_so_far(*transport.heard), theirs = heard_so_far(*bystander_ears.heard);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  const double cancelled = level_from(*transport.heard, mine),
               uncancelled = level_from(*bystander_ears.heard, theirs);
  ASSERT_EQ(device->StopPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);  // while recording
  EXPECT_TRUE(device->Recording());
  mine = heard_so_far(*transport.heard);
  theirs = heard_so_far(*bystander_ears.heard);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  const double cancelled_after_restart = level_from(*transport.heard, mine),
               uncancelled_after_restart = level_from(*bystander_ears.heard, theirs);
  device->Terminate();
  bystander->Terminate();
  gst_element_set_state(awake, GST_STATE_NULL);
  gst_object_unref(awake);
  std::printf("echo level %.0f cancelled beside %.0f uncancelled; after a restart of playout %.0f beside %.0f\n",
              cancelled, uncancelled, cancelled_after_restart, uncancelled_after_restart);
  EXPECT_GT(uncancelled, 1000);
  EXPECT_GT(uncancelled_after_restart, 1000);
  EXPECT_LT(cancelled, uncancelled / 3);
  EXPECT_LT(cancelled_after_restart, uncancelled_after_restart / 3);
}

TEST_F(PulseFixture, PlayoutAndRecordingReportTheServerGoingAway) {
  auto device = impl::make_pulse_device();
  ASSERT_EQ(device->Init(), 0);
  // The second time round the server came back, and is watched afresh:
  // starting again is enough, without stopping what the lost server took.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) ASSERT_TRUE(daemon.start());
    ASSERT_EQ(device->StartPlayout(), 0);
    ASSERT_EQ(device->StartRecording(), 0);
    EXPECT_TRUE(device->Playing());
    EXPECT_TRUE(device->Recording());
    daemon.stop();
    EXPECT_TRUE(eventually([&] { return !device->Playing() && !device->Recording(); }));
  }
  device->Terminate();
}

// A sound server that restarts under a call: what was started comes back by
// itself, and the microphone is heard again.
TEST_F(PulseFixture, PlayoutAndRecordingStartAgainWhenTheServerComesBack) {
  auto device = impl::make_pulse_device();
  ASSERT_EQ(device->Init(), 0);
  BurstTransport transport;
  device->RegisterAudioCallback(&transport);
  ASSERT_EQ(device->SetRecordingDevice(device_index(*device, false, "qev_spk.monitor")), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  ASSERT_EQ(device->StartRecording(), 0);
  daemon.stop();
  ASSERT_TRUE(eventually([&] { return !device->Playing() && !device->Recording(); }));
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(eventually([&] { return device->Playing() && device->Recording(); }));
  const std::size_t before = heard_so_far(*transport.heard);
  EXPECT_TRUE(eventually([&] { return heard_so_far(*transport.heard) >= before + 48000; }))
      << "the microphone is not heard again";
  // Stopped, it stays stopped.
  ASSERT_EQ(device->StopPlayout(), 0);
  ASSERT_EQ(device->StopRecording(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(device->Playing());
  EXPECT_FALSE(device->Recording());
  device->Terminate();
}

// After the server went, something takes its socket's connections and never
// answers: trying it again holds up none of the caller's calls.
TEST_F(PulseFixture, AServerThatNeverAnswersHoldsUpNoCaller) {
  auto device = impl::make_pulse_device();
  ASSERT_EQ(device->Init(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  ASSERT_EQ(device->StartRecording(), 0);
  daemon.stop();
  const auto path = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "pulse" / "native";
  std::filesystem::remove(path);
  const int mute = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(mute, 64), 0);
  ASSERT_TRUE(eventually([&] { return !device->Playing() && !device->Recording(); }));
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
    const auto start = Clock::now();
    EXPECT_FALSE(device->Playing());
    longest = std::max(longest, Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = Clock::now();
  EXPECT_EQ(device->StopPlayout(), 0);
  EXPECT_EQ(device->StopRecording(), 0);
  const auto stopping = Clock::now() - start;
  EXPECT_LT(longest, std::chrono::milliseconds(500));
  EXPECT_LT(stopping, std::chrono::milliseconds(500));
  // Playout is wanted again, so the keeper tries: ending waits only for its
  // short limit.
  ASSERT_NE(device->StartPlayout(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto ending = Clock::now();
  device->Terminate();
  EXPECT_LT(Clock::now() - ending, std::chrono::milliseconds(1500));
  close(mute);
  std::filesystem::remove(path);  // the next server's start waits for its socket
}

}  // namespace
}  // namespace rtc_bridge::test
