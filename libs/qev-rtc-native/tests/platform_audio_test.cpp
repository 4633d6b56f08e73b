// Ownership of the platform audio device, over a stand-in device for the
// refusals and a private PulseAudio server for the real thing.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <cstdlib>

#include "audio_device/adm.hpp"
#include "daemon.hpp"
#include "loopback.hpp"
#include "media_feed.hpp"
#include "qev/core/voice_gate.hpp"
#include "qev/log/capture.hpp"
#include "qev/rtc_native/platform_audio.hpp"
#include "rtc_bridge/audio_device.hpp"

namespace qev::rtc::native::test {
namespace {

// A platform device whose answers the test sets.
struct StandIn final : rtc_bridge::impl::AudioDeviceModule {
  bool Initialized() const override { return true; }
  std::int16_t PlayoutDevices() override { return 2; }
  std::int32_t PlayoutDeviceName(std::uint16_t i, char* name, char* guid) override {
    // Each name is built from its index and cut to 128 bytes with the terminator included. Index 1
    // gives "Speaker 1" and the id "sink-1", and the ownership test compares against exactly these
    // strings.
    std::snprintf(name, 128, "Speaker %u", i);
    std::snprintf(guid, 128, "sink-%u", i);
    return 0;
  }
  bool PlayoutIsInitialized() const override { return true; }
  bool RecordingIsInitialized() const override { return true; }
  // The flag is read on every call, so a test can acquire and enable a working device first and
  // make just the later stop fail. StartRecording follows the same pattern.
  std::int32_t StopPlayout() override { return stop_playout_fails ? -1 : 0; }
  std::int32_t StartRecording() override { return start_recording_fails ? -1 : 0; }
  // Keeps a borrowed pointer, null until something registers. capture() dereferences it unchecked,
  // so a test has to know that registration took place before it feeds blocks.
  std::int32_t RegisterAudioCallback(rtc_bridge::impl::AudioTransport* t) override {
    transport = t;
    return 0;
  }
  // Hands one captured mono 10 ms block at 48 kHz to the capture path.
  void capture(std::int16_t level) {
    // 48000 samples per second times 0.010 s gives 480 samples, all at one constant level. The
    // call below passes 2 bytes per sample, 1 channel and the rate.
    const std::vector<std::int16_t> block(480, level);
    transport.load()->RecordedDataIsAvailable(block.data(), block.size(), 2, 1, 48000);
  }
  std::atomic<rtc_bridge::impl::AudioTransport*> transport{nullptr};
  std::atomic<bool> stop_playout_fails{false};
  std::atomic<bool> start_recording_fails{false};
};

// Member order matters. The lambda given to pair captures this and reads device and unavailable,
// so both are declared before pair: they are initialised first and destroyed after it. The
// captured this also means that an instance must stay where it was built. The flag is read when
// the device is asked for, which lets a test set it after construction.
struct StandInPair {
  std::shared_ptr<StandIn> device = std::make_shared<StandIn>();
  bool unavailable = false;
  Loopback pair{NativeFactoryTestOptions{{}, [this]() -> std::shared_ptr<rtc_bridge::impl::AudioDeviceModule> {
    if (unavailable) return nullptr;
    return device;
  }}};
  std::shared_ptr<PlatformAudioStatus> status = std::make_shared<PlatformAudioStatus>();
  // Each call goes to the same factory with the same status object, so two results held at once
  // compete for one device.
  RtcResult<std::unique_ptr<PlatformAudio>> acquire() { return PlatformAudio::acquire(*pair.factory, status); }
};

// Turns the result into text, so that an acquisition where a refusal was expected shows up as
// "acquired" in the failure message. A temporary result passed in is destroyed at the end of the
// calling statement, which also ends any ownership it held.
std::string refusal(const RtcResult<std::unique_ptr<PlatformAudio>>& r) {
  return r ? "acquired" : std::string(r.error().fixed_text());
}

TEST(PlatformAudio, OneOwnerAtATime) {
  StandInPair s;
  auto first = s.acquire();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(s.pair.factory->platform_audio_owned());
  EXPECT_EQ(refusal(s.acquire()), "platform audio is already owned");
  EXPECT_TRUE((*first)->enable_direction(true));
  EXPECT_TRUE((*first)->start_direction(true));
  EXPECT_TRUE(s.status->playout_running.load());
  EXPECT_EQ((*first)->device_names(AudioDirection::Playout, 0, 2),
            (std::vector<std::string>{"Speaker 0", "Speaker 1"}));
  EXPECT_EQ((*first)->device_ids(AudioDirection::Playout, 1, 2), (std::vector<std::string>{"sink-1"}));
  EXPECT_TRUE((*first)->device_names(AudioDirection::Playout, 0, 0).empty());
  // Resets the unique_ptr inside the result, which destroys the owner. Ownership, the running flag
  // and the controller's reference count must all be back at rest afterwards, or the last acquire
  // here could not succeed.
  first->reset();
  EXPECT_FALSE(s.pair.factory->platform_audio_owned());
  EXPECT_FALSE(s.status->playout_running.load());
  EXPECT_EQ(s.pair.factory->audio_device_controller()->platform_adm_ref_count(), 0);
  EXPECT_TRUE(s.acquire());
}

TEST(PlatformAudio, RefusalsLeaveItUnowned) {
  StandInPair s;
  s.unavailable = true;
  EXPECT_EQ(refusal(s.acquire()), "platform audio unavailable");
  EXPECT_FALSE(s.pair.factory->platform_audio_owned());
  EXPECT_FALSE(s.pair.factory->audio_device_controller()->recording_enabled());

  ASSERT_EQ(setenv("QEV_NO_REAL_DEVICES", "1", 1), 0);
  auto gated = s.acquire();
  unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().fixed_text(), "real audio devices are forbidden");
}

// The stop fails while the owner is being destroyed, where no result can be returned, so the
// failure is visible through one log event. Afterwards platform_audio_owned() is false and acquire
// is still refused: a false answer there does not promise that the device can be had.
TEST(PlatformAudio, APlayoutThatDoesNotStopQuarantinesTheDevice) {
  StandInPair s;
  log::Capture capture;
  {
    auto owner = s.acquire();
    ASSERT_TRUE(owner);
    ASSERT_TRUE((*owner)->enable_direction(true));
    // Set after enabling, so the acquisition and the enable succeed and the stop during
    // destruction is the step that fails.
    s.device->stop_playout_fails = true;
  }
  const auto errors = capture.events_for(kPlatformAudioTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "platform audio could not stop; keeping the ADM quarantined");
  EXPECT_FALSE(s.pair.factory->platform_audio_owned());
  EXPECT_EQ(refusal(s.acquire()), "platform audio is already owned");
  s.device->stop_playout_fails = false;
  EXPECT_EQ(refusal(s.acquire()), "platform audio is already owned");  // for good
}

TEST(PlatformAudio, AFailedCaptureStartIsReportedAndDisabled) {
  StandInPair s;
  auto owner = s.acquire();
  ASSERT_TRUE(owner);
  ASSERT_TRUE((*owner)->enable_direction(false));
  s.device->start_recording_fails = true;
  log::Capture capture;
  // Enabling succeeded above, so the failing start has to undo it: the call returns false, logs
  // one diagnostic event and leaves recording disabled in the controller.
  EXPECT_FALSE((*owner)->start_direction(false));
  const auto diagnostics = capture.events_for("qev_diagnostics");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].message, "capture start state");
  EXPECT_EQ(diagnostics[0].value("state"), "start_state");
  // Initialised, enabled, the module active with one user: 1 + 2 + 4 + 8.
  EXPECT_EQ(diagnostics[0].value("count"), "15");
  EXPECT_FALSE(s.pair.factory->audio_device_controller()->recording_enabled());
}

// Plays a tone into a PulseAudio sink until stopped.
class PulseTone {
 public:
  // The thread keeps the sink pointer itself, not a copy of the text, so the string has to outlive
  // this object; a literal does. The thread starts in the constructor body, when stop_ is already
  // initialised.
  PulseTone(const char* sink, double hz) {
    thread_ = std::thread([this, sink, hz] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
      int error = 0;
      pa_simple* s = pa_simple_new(nullptr, "qev-test", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr, nullptr, &error);
      // A failed open ends the thread quietly. The test would then notice it as a level that never
      // rises.
      if (!s) return;
      std::vector<std::int16_t> block(480);
      double phase = 0;
      while (!stop_.load()) {
        for (auto& v : block) {
          v = static_cast<std::int16_t>(12000 * std::sin(phase));
          // The phase runs on from block to block, so the wave has no jump at a block edge. At 500
          // Hz the step is 2π · 500 / 48000, about 0.065, which makes 96 samples per period.
          phase += 2 * M_PI * hz / 48000;
        }
        // The length is in bytes: 480 samples of 2 bytes are 960. The blocking write paces the
        // loop, and stop_ is looked at once per 10 ms block.
        if (pa_simple_write(s, block.data(), block.size() * 2, &error) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~PulseTone() {
    // The flag has to be set before the join, because the loop otherwise ends only on a write
    // error.
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With the switch on, captured blocks pass the background-voice gate: a
// quieter voice behind the speaker is faded to -30 dB. A capture start
// clears what the gate followed before; with the switch off nothing changes.
TEST(PlatformAudio, CapturedBlocksPassTheBackgroundVoiceGate) {
  StandInPair s;
  // The gate is used through static calls, so its switch and its state are shared by the whole
  // process and outlast this test's objects. The samples are floats on the 16-bit scale, hence
  // 20000 and not a fraction of one.
  core::VoiceGate::set_enabled(true);
  std::vector<float> earlier(480, 0.0f);
  core::VoiceGate::process(earlier.data(), earlier.size(), 48000);
  earlier.assign(480, 20000.0f);
  core::VoiceGate::process(earlier.data(), earlier.size(), 48000);
  ASSERT_TRUE(core::VoiceGate::snapshot().tracking);
  auto owner = s.acquire();
  ASSERT_TRUE(owner) << owner.error().debug();
  ASSERT_TRUE((*owner)->enable_direction(false));
  ASSERT_TRUE((*owner)->start_direction(false));
  EXPECT_FALSE(core::VoiceGate::snapshot().tracking) << "the capture start resets the gate";
  // Checked with ASSERT because capture() would otherwise dereference a null pointer.
  ASSERT_TRUE(s.device->transport.load());

  for (int i = 0; i < 10; ++i) s.device->capture(10);
  for (int i = 0; i < 30; ++i) s.device->capture(8000);  // the speaker
  EXPECT_TRUE(core::VoiceGate::snapshot().tracking);
  EXPECT_EQ(core::VoiceGate::snapshot().gain_db, 0.0f);
  // 1600 / 8000 is 0.2, and 20 · log10(0.2) is about -14 dB. The 40 blocks last 400 ms, by which
  // time the fade has to have reached its full depth.
  for (int i = 0; i < 40; ++i) s.device->capture(1600);  // 14 dB below: a voice behind
  EXPECT_EQ(core::VoiceGate::snapshot().gain_db, -30.0f);

  core::VoiceGate::set_enabled(false);
  // Taken after the switch is off, so the comparison covers just the ten loud blocks. At 8000 the
  // gain stood at 0 dB earlier, so a gate that was still working would have a reason to leave -30
  // dB.
  const auto before = core::VoiceGate::snapshot();
  for (int i = 0; i < 10; ++i) s.device->capture(8000);
  EXPECT_EQ(core::VoiceGate::snapshot().gain_db, before.gain_db);
  EXPECT_EQ(core::VoiceGate::snapshot().speech_level_db, before.speech_level_db);
}

// Returns -1 when the id is not listed. The caller must check that before the cast to uint16_t,
// which would turn -1 into 65535.
int index_of(const std::vector<std::string>& ids, const std::string& id) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return static_cast<int>(i);
  return -1;
}

TEST(PlatformAudio, PulseMicrophoneSilentAndSpeakingAreToldApart) {
  // Declared before the connections and the audio owner, so the server is destroyed after them.
  // Where no server can be started the test is skipped, not failed.
  rtc_bridge::test::Daemon pulse;
  if (!pulse.start_pulse({"--load=module-null-sink sink_name=qev_mic", "--load=module-null-sink sink_name=qev_spk"}))
    GTEST_SKIP() << "no PulseAudio server could be started here";
  Loopback pair;
  auto status = std::make_shared<PlatformAudioStatus>();
  auto owner = PlatformAudio::acquire(*pair.factory, status);
  ASSERT_TRUE(owner) << owner.error().debug();
  auto& audio = **owner;
  auto controller = pair.factory->audio_device_controller();
  // PulseAudio gives each sink a monitor source that records what is played into it. Recording
  // from "qev_mic.monitor" therefore makes the null sink a microphone: silent by itself, and
  // speaking once PulseTone plays into "qev_mic".
  const int mic = index_of(audio.device_ids(AudioDirection::Recording, 0, static_cast<std::uint16_t>(controller->recording_devices())), "qev_mic.monitor");
  const int speaker = index_of(audio.device_ids(AudioDirection::Playout, 0, static_cast<std::uint16_t>(controller->playout_devices())), "qev_spk");
  ASSERT_GE(mic, 0);
  ASSERT_GE(speaker, 0);
  ASSERT_TRUE(controller->set_recording_device(static_cast<std::uint16_t>(mic)));
  ASSERT_TRUE(controller->set_playout_device(static_cast<std::uint16_t>(speaker)));
  ASSERT_TRUE(audio.enable_direction(false));
  ASSERT_TRUE(audio.start_direction(false));
  ASSERT_TRUE(audio.enable_direction(true));
  ASSERT_TRUE(audio.start_direction(true));
  EXPECT_TRUE(status->playout_running.load());

  // Only a sends audio: its readings feed the factory's.
  auto slots = pair.a->add_media_tracks();
  ASSERT_TRUE(slots);
  auto microphone = pair.factory->create_device_audio_source("mic");
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(pair.a->attach_track((*slots)[0], microphone->track));
  auto signal = std::make_shared<EpochSignal>();
  ASSERT_TRUE(pair.a->bind_audio_epoch(AudioEpoch::of(signal)));
  // b sends nothing, but the stack reports an outbound audio entry of its
  // receive-only session; its ended epoch keeps that out of the reading,
  // which would otherwise belong to whichever connection reported first.
  auto ended = std::make_shared<EpochSignal>();
  ASSERT_TRUE(pair.b->bind_audio_epoch(AudioEpoch::of(ended)));
  ended->end();
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());

  std::optional<AudioReading> last;
  ASSERT_TRUE(eventually([&] {
    last = pair.factory->audio_reading();
    // Waits for ten accepted readings and more than 0.2 s of audio, so that the silence below is
    // measured on captured samples and not on figures that have yet to arrive. A missing duration
    // counts as 0 and keeps the wait going.
    return last && last->accepted >= 10 && last->total_samples_duration.value_or(0) > 0.2;
  })) << (last ? "accepted " + std::to_string(last->accepted) + ", duration " +
                     std::to_string(last->total_samples_duration.value_or(-1))
               : std::string("no reading"));
  auto silent = pair.factory->audio_reading();
  EXPECT_LT(silent->audio_level.value_or(0.0f), 0.01f);
  EXPECT_LT(silent->total_audio_energy.value_or(0.0), 1e-4);
  auto with_epoch = pair.factory->audio_reading_with_epoch();
  ASSERT_TRUE(with_epoch);
  EXPECT_EQ(with_epoch->second.signal, signal);
  // Fetched before the tone starts, so its version is the one from the silent phase and can be
  // compared after the tone.
  auto watch = pair.factory->audio_watch();
  ASSERT_TRUE(watch && watch->reading);

  {
    PulseTone tone("qev_mic", 500.0);
    EXPECT_TRUE(eventually([&] {
      auto r = pair.factory->audio_reading();
      return r && r->audio_level.value_or(0.0f) > 0.05f;
    }));
    // The energy is a running total, so it is compared with the silent reading and not with a
    // fixed threshold.
    EXPECT_GT(pair.factory->audio_reading()->total_audio_energy.value_or(0.0), silent->total_audio_energy.value_or(0.0));
  }
  EXPECT_NE(watch->watch->version(), watch->version);  // the figures moved

  // Destroys the object that audio refers to, so that reference must not be used from here on. The
  // connection is still up, yet the factory has no reading any more.
  owner->reset();
  EXPECT_FALSE(pair.factory->platform_audio_owned());
  EXPECT_FALSE(pair.factory->audio_reading());
  EXPECT_FALSE(status->playout_running.load());
  EXPECT_TRUE(PlatformAudio::acquire(*pair.factory, status));
}

}  // namespace
}  // namespace qev::rtc::native::test
