// Media between two loopback peer connections: a moving pattern and a tone go
// in through the bridge's sources and come out decoded through its sinks.
#include <gtest/gtest.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include "media/branches.hpp"
#include "peer_connection/pc_core.hpp"
#include "qev/log/capture.hpp"

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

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
  // The statistics name the stream by mid, kind and codec, with the branch's figures.
  const auto sent = nlohmann::json::parse(get_stats(*call.pair.a).json);
  const auto got = nlohmann::json::parse(get_stats(*call.pair.b).json);
  auto find = [](const nlohmann::json& report, const std::string& type, const std::string& kind) {
    for (const auto& e : report)
      if (e.value("type", "") == type && e.value("kind", "") == kind) return e;
    return nlohmann::json();
  };
  const auto out_video = find(sent, "outbound-rtp", "video");
  EXPECT_EQ(out_video.value("mid", ""), "1");
  EXPECT_GT(out_video.value("framesEncoded", 0), 0);
  EXPECT_EQ(out_video.value("frameWidth", 0), 320);
  std::string mime;
  for (const auto& e : sent)
    if (e.value("id", "") == out_video.value("codecId", "-")) mime = e.value("mimeType", "");
  EXPECT_EQ(mime, "video/VP8");
  EXPECT_EQ(find(sent, "outbound-rtp", "audio").value("mid", ""), "0");
  EXPECT_GT(find(sent, "media-source", "audio").value("audioLevel", 0.0), 0.1);
  EXPECT_GT(find(got, "inbound-rtp", "video").value("framesDecoded", 0), 0);
  pattern.stop();
  tone.stop();
  std::lock_guard lock(call.video->mu);
  EXPECT_EQ(call.video->width, 320);
  EXPECT_EQ(call.video->height, 240);
  EXPECT_NEAR(call.video->corner_luma, 200.0, 12.0);
}

}  // namespace
}  // namespace rtc_bridge::test

namespace rtc_bridge::test {
namespace {

TEST(Media, AStreamThatCannotBeDecodedStopsOnlyItself) {
  MediaCall call;
  DataChannelInit dc;
  dc.negotiated = true;
  dc.id = 0;
  auto a_channel = *call.pair.a->create_data_channel("ctl", dc);
  auto b_channel = *call.pair.b->create_data_channel("ctl", dc);
  auto b_events = std::make_shared<ChannelEvents>();
  b_channel->register_observer(std::make_unique<RecordingChannelObserver>(b_events));
  ASSERT_TRUE(call.start());
  PatternProducer pattern(call.video_source);
  ToneProducer tone(call.audio_source, 700.0);
  pattern.start();
  tone.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(call.video->mu);
    return call.video->frames >= 5;
  }));
  // The video stream's decode branch gets a stream it cannot negotiate.
  qev::log::Capture capture;
  auto state = call.pair.b->transceivers()[1]->state();
  std::shared_ptr<impl::ReceiveBranch> branch;
  {
    std::lock_guard lock(state->mu);
    branch = state->receive_branch;
  }
  ASSERT_NE(branch, nullptr);
  GstCaps* wrong = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102");
  GstBuffer* packet = gst_rtp_buffer_new_allocate(16, 0, 0);
  GstSample* sample = gst_sample_new(packet, wrong, nullptr, nullptr);
  gst_app_src_push_sample(GST_APP_SRC(branch->decode_src), sample);
  gst_sample_unref(sample);
  gst_buffer_unref(packet);
  gst_caps_unref(wrong);
  ASSERT_TRUE(eventually([&] { return capture.contains_message("could not be decoded and is dropped"); }));
  EXPECT_TRUE(branch->failed.load());

  // The call goes on: the other stream, the data channel and the connection.
  {
    std::lock_guard lock(call.audio->mu);
    call.audio->samples.clear();
  }
  EXPECT_TRUE(eventually([&] { return std::abs(call.audio->frequency() - 700.0) < 40.0; }));
  const std::string text = "still here";
  ASSERT_TRUE(a_channel->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
  EXPECT_TRUE(b_events->monitor.wait_for([&] { return !b_events->messages.empty(); }));
  EXPECT_EQ(call.pair.a->peer_connection_state(), PeerConnectionState::Connected);
  EXPECT_EQ(call.pair.b->peer_connection_state(), PeerConnectionState::Connected);
}

}  // namespace
}  // namespace rtc_bridge::test
