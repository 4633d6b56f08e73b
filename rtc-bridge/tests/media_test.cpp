// Media between two loopback peer connections: a moving pattern and a tone go
// in through the bridge's sources and come out decoded through its sinks.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include "harness.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Warnings of the stack and the bridge, shown with the test's output.
struct WarningEcho {
  WarningEcho() {
    if (const char* d = getenv("DBG_GST")) gst_debug_set_threshold_from_string(d, FALSE);
  }
  std::unique_ptr<LogSink> sink = new_log_sink([](std::string line, Severity s) {
    if (s >= Severity::Warning || getenv("DBG_GST")) fprintf(stderr, "[stack] %s\n", line.c_str());
  });
};

struct MediaCall {
  WarningEcho echo;
  LoopbackPair pair;
  std::shared_ptr<VideoTrackSource> video_source = new_video_track_source(320, 240, false);
  std::shared_ptr<AudioTrackSource> audio_source = new_audio_track_source({}, 48000, 1, 100);
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<AudioTrack> audio_track;
  std::shared_ptr<ReceivedVideo> video = std::make_shared<ReceivedVideo>();
  std::shared_ptr<ReceivedAudio> audio = std::make_shared<ReceivedAudio>();
  std::shared_ptr<NativeVideoSink> video_sink = new_native_video_sink(std::make_unique<VideoCounter>(video));
  std::shared_ptr<NativeAudioSink> audio_sink = new_native_audio_sink(std::make_unique<AudioCollector>(audio), 48000, 1);
  std::shared_ptr<MediaStreamTrack> remote_video, remote_audio;

  bool start() {
    audio_track = pair.factory->create_audio_track("qev-audio-0", audio_source);
    video_track = pair.factory->create_video_track("qev-camera", video_source);
    if (!pair.a->add_track(audio_track, {"qev"}).ok() || !pair.a->add_track(video_track, {"qev"}).ok()) return false;
    if (!pair.negotiate()) return false;
    auto remote = pair.b->transceivers();
    if (remote.size() != 2) return false;
    remote_audio = remote[0]->receiver()->track();
    remote_video = remote[1]->receiver()->track();
    std::static_pointer_cast<AudioTrack>(remote_audio)->add_sink(audio_sink);
    std::static_pointer_cast<VideoTrack>(remote_video)->add_sink(video_sink);
    return pair.wait_connected();
  }
  ~MediaCall() {
    if (remote_audio) std::static_pointer_cast<AudioTrack>(remote_audio)->remove_sink(audio_sink);
    if (remote_video) std::static_pointer_cast<VideoTrack>(remote_video)->remove_sink(video_sink);
  }
};

TEST(Media, PatternAndToneArriveDecoded) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  PatternProducer pattern(call.video_source);
  ToneProducer tone(call.audio_source, 1000.0);
  pattern.start();
  tone.start();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(call.video->mu);
    return call.video->frames >= 30;
  }));
  EXPECT_TRUE(eventually([&] { return std::abs(call.audio->frequency() - 1000.0) < 50.0; }))
      << "frequency " << call.audio->frequency();
  pattern.stop();
  tone.stop();
  std::lock_guard lock(call.video->mu);
  EXPECT_EQ(call.video->width, 320);
  EXPECT_EQ(call.video->height, 240);
  EXPECT_NEAR(call.video->corner_luma, 200.0, 12.0);
}

}  // namespace
}  // namespace rtc_bridge::test
