// Media between two loopback peer connections: a moving pattern and a tone go
// in through the bridge's sources and come out decoded through its sinks.
#include <gtest/gtest.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "media/branches.hpp"
#include "media/video_feed.hpp"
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
  // Starts the pattern and the tone and waits for `frames` decoded frames.
  bool flowing(PatternProducer& pattern, ToneProducer& tone, int frames) {
    pattern.start();
    tone.start();
    return eventually([&] {
      std::lock_guard lock(video->mu);
      return video->frames >= frames;
    });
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
  // Each stream decodes on its own thread alone (the decode pipeline's
  // source's), not on a pool of a thread per core.
  EXPECT_EQ(thread_count("in:src"), 2);
  pattern.stop();
  tone.stop();
  std::lock_guard lock(call.video->mu);
  EXPECT_EQ(call.video->width, 320);
  EXPECT_EQ(call.video->height, 240);
  EXPECT_NEAR(call.video->corner_luma, 200.0, 12.0);
}

// Records the frame-rate limits a local track's consumers hear of.
struct Limits {
  std::mutex mu;
  std::vector<VideoConstraints> seen;
};
class LimitObserver : public VideoSinkObserver {
 public:
  explicit LimitObserver(std::shared_ptr<Limits> l) : l_(std::move(l)) {}
  void on_frame(std::unique_ptr<VideoFrame>) override {}
  void on_constraints_changed(const VideoConstraints& c) override {
    std::lock_guard lock(l_->mu);
    l_->seen.push_back(c);
  }

 private:
  std::shared_ptr<Limits> l_;
};

// The product puts a new track on a sender each time it swaps placeholder,
// camera and screen. The sender keeps its source over each swap, so the other
// side decodes the new track at once, swap after swap, from the source it
// already knows: a sender that took a new one would fill the remote's room
// for sources within a few swaps.
TEST(Media, VideoKeepsArrivingOverTrackSwaps) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  auto screen = new_video_track_source(320, 240, false);
  PatternProducer pattern(call.video_source);
  PatternProducer screen_pattern(screen);
  ToneProducer tone(call.audio_source, 700.0);
  screen_pattern.start();
  ASSERT_TRUE(call.flowing(pattern, tone, 5));
  auto sender = call.pair.a->transceivers()[1]->sender();
  const auto& guard = *call.pair.b->core()->ssrc_guard;
  const auto frames = [&] {
    std::lock_guard lock(call.video->mu);
    return call.video->frames;
  };
  const auto sources = guard.taken();
  std::vector<long long> first_ms, five_ms;
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
  };
  for (int swap = 1; swap <= 10; ++swap) {
    SCOPED_TRACE(swap);
    auto track = call.pair.factory->create_video_track("qev-swap-" + std::to_string(swap),
                                                       swap % 2 ? screen : call.video_source);
    const int before = frames();
    const auto swapped = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender->set_track(track));
    ASSERT_TRUE(eventually([&] { return frames() > before; }, std::chrono::seconds(10)))
        << "no video after the swap";
    first_ms.push_back(since(swapped));
    ASSERT_TRUE(eventually([&] { return frames() >= before + 5; }, std::chrono::seconds(10)))
        << "video stopped after the swap";
    five_ms.push_back(since(swapped));
    // The frames came from the source the receiver already knew.
    ASSERT_EQ(guard.taken(), sources) << "the sender took a new source";
  }
  // Video goes on after the last swap, still from that source, nothing dropped.
  const int after = frames();
  EXPECT_TRUE(eventually([&] { return frames() >= after + 20; }, std::chrono::seconds(10)));
  EXPECT_EQ(guard.taken(), sources);
  EXPECT_EQ(guard.dropped(), 0u);
  const auto spread = [](std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return std::to_string(v.front()) + "/" + std::to_string(v[v.size() / 2]) + "/" +
           std::to_string(v.back());
  };
  std::printf("[ figure ] ms from a track swap to its first/fifth frame (min/median/max): %s, %s\n",
              spread(first_ms).c_str(), spread(five_ms).c_str());
  pattern.stop();
  screen_pattern.stop();
  tone.stop();
}

// Senders that send at half the size, fed from this thread with frames of
// 320 x 240 with a bright top half, 30 a second.
struct HalfSizeSenders {
  std::shared_ptr<VideoTrackSource> source;
  int n = 0;

  static bool halve(MediaCall& call) {
    auto sender = call.pair.a->transceivers()[1]->sender();
    auto params = sender->get_parameters();
    params.encodings[0].has_scale_resolution_down_by = true;
    params.encodings[0].scale_resolution_down_by = 2.0;
    return sender->set_parameters(params).ok();
  }
  // Hands in frames until `done` holds, at most for 10 s.
  template <class Done>
  bool hand_in_until(Done done) {
    for (int i = 0; i < 300; ++i) {
      auto b = new_i420_buffer(320, 240, 320, 160, 160);
      for (int y = 0; y < 240; ++y)
        std::fill_n(b->data_y() + y * b->stride_y(), 320,
                    static_cast<std::uint8_t>(y < 128 ? 200 : 60));
      std::fill_n(b->data_u(), b->stride_u() * 120, 128);
      std::fill_n(b->data_v(), b->stride_v() * 120, 128);
      source->on_captured_frame(VideoFrame(b->data(), n++ * 33'333LL, 0));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    return false;
  }
};

struct Seen {
  int frames, width, height;
  double corner_luma;
};
Seen seen(MediaCall& call) {
  std::lock_guard lock(call.video->mu);
  return {call.video->frames, call.video->width, call.video->height, call.video->corner_luma};
}

// The thread handing in the frames never scales them (the branch does,
// behind its queue), and the remote gets the smaller size. With the track
// disabled the branch sends one black frame made once, neither scaled nor
// filled again per frame.
TEST(Media, ScalingIsOffTheHandingThreadAndADisabledTrackReusesOneBlackFrame) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  ASSERT_TRUE(HalfSizeSenders::halve(call));
  HalfSizeSenders feed{call.video_source};
  const auto scaled_before = impl::scales_on_this_thread();
  ASSERT_TRUE(feed.hand_in_until([&] {
    const auto v = seen(call);
    return v.frames >= 5 && v.corner_luma > 150;
  }));
  EXPECT_EQ(seen(call).width, 160);
  EXPECT_EQ(seen(call).height, 120);
  EXPECT_EQ(impl::scales_on_this_thread(), scaled_before);

  ASSERT_TRUE(call.video_track->set_enabled(false));
  ASSERT_TRUE(feed.hand_in_until([&] { return seen(call).corner_luma < 40; }));
  const auto filled = impl::send_frames_filled();
  const auto scaled = impl::scales_in_all();
  // Black again goes out about once a second: a few of them.
  const int received = seen(call).frames;
  ASSERT_TRUE(feed.hand_in_until([&] { return seen(call).frames >= received + 3; }));
  EXPECT_EQ(impl::send_frames_filled(), filled);
  EXPECT_EQ(impl::scales_in_all(), scaled);
  EXPECT_EQ(impl::scales_on_this_thread(), scaled_before);
  const auto v = seen(call);
  EXPECT_LT(v.corner_luma, 40);
  EXPECT_EQ(v.width, 160);
  EXPECT_EQ(v.height, 120);
}

// Two links sending one source at the same smaller size: each frame is
// scaled once for both (a link whose encoder lags a frame behind may scale
// its own), not once per link.
TEST(Media, LinksOfOneSourceShareEachScaledFrame) {
  MediaCall first, second;
  second.video_source = first.video_source;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(HalfSizeSenders::halve(first));
  ASSERT_TRUE(HalfSizeSenders::halve(second));
  HalfSizeSenders feed{first.video_source};
  ASSERT_TRUE(
      feed.hand_in_until([&] { return seen(first).width == 160 && seen(second).width == 160; }));
  const auto scaled = impl::scales_in_all();
  const int handed = feed.n;
  ASSERT_TRUE(feed.hand_in_until([&] { return feed.n >= handed + 60; }));
  EXPECT_EQ(seen(first).height, 120);
  EXPECT_EQ(seen(second).height, 120);
  EXPECT_LE(impl::scales_in_all() - scaled, 60u * 5 / 4);
  EXPECT_GE(impl::scales_in_all() - scaled, 30u);
}

// The same picture handed in again and again, as an idle track's black
// keep-alive frames come ten a second, goes out about once a second, not at
// the source's rate, once the other side has reported the stream (until then
// each goes: the first may have been lost before the transport was up); a
// new picture goes out as it comes.
TEST(Media, APictureHandedInAgainGoesOutAboutOnceASecond) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  auto same = new_black_i420_buffer(320, 240, 320, 160, 160);
  ASSERT_NE(same, nullptr);
  int handed = 0;
  const auto hand_in = [&] {
    call.video_source->on_captured_frame(VideoFrame(same->data(), handed++ * 100'000LL, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // Until the other side decodes them (a first keyframe lost on the way is
  // asked for again) and its reports have slowed them down (a second with at
  // most two of them), then over three seconds more.
  while (seen(call).frames < 2 && handed < 300) hand_in();
  ASSERT_GE(seen(call).frames, 2) << "the repeats never reached the other side";
  for (int quiet = 0, at = seen(call).frames; quiet < 10 && handed < 300; ++quiet) {
    hand_in();
    if (seen(call).frames - at <= 2) continue;
    quiet = -1;
    at = seen(call).frames;
  }
  ASSERT_LT(handed, 300) << "the repeats never slowed down";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int decoded = seen(call).frames;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) hand_in();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int repeats = seen(call).frames - decoded;
  EXPECT_GE(repeats, 1) << "the repeats stopped";
  EXPECT_LE(repeats, static_cast<int>(seconds) + 2) << "over " << seconds << " s";
  HalfSizeSenders feed{call.video_source};
  EXPECT_TRUE(feed.hand_in_until([&] { return seen(call).corner_luma > 150; }));

  // A disabled track's black, too, whatever the source hands in meanwhile.
  ASSERT_TRUE(call.video_track->set_enabled(false));
  ASSERT_TRUE(feed.hand_in_until([&] { return seen(call).corner_luma < 40; }));
  const int blacks = seen(call).frames;
  const auto off = std::chrono::steady_clock::now();
  EXPECT_TRUE(feed.hand_in_until([&] { return std::chrono::steady_clock::now() - off > 3s; }));
  const double off_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - off).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(seen(call).corner_luma, 40);
  EXPECT_LE(seen(call).frames - blacks, static_cast<int>(off_seconds) + 2)
      << "over " << off_seconds << " s";
}

TEST(Media, SenderLimitsApplyLaterAndSendersOutliveTheirConnection) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  auto limits = std::make_shared<Limits>();
  auto local = new_native_video_sink(std::make_unique<LimitObserver>(limits));
  call.video_track->add_sink(local);
  auto sender = call.pair.a->transceivers()[1]->sender();
  auto last_limit = [&] {
    std::lock_guard lock(limits->mu);
    return limits->seen.empty() ? VideoConstraints{} : limits->seen.back();
  };
  // Set after the branch exists, and absurdly large: clamped, not overflowed.
  for (double fps : {15.0, 1e300}) {
    auto params = sender->get_parameters();
    params.encodings[0].has_max_framerate = true;
    params.encodings[0].max_framerate = fps;
    ASSERT_TRUE(sender->set_parameters(params).ok());
    const auto seen = last_limit();
    EXPECT_TRUE(seen.has_max_fps) << fps;
    EXPECT_EQ(seen.max_fps, std::min(fps, static_cast<double>(INT_MAX)));
  }

  // The connection goes while frames still flow; its sender builds nothing new.
  PatternProducer pattern(call.video_source);
  pattern.start();
  call.pair.a.reset();
  EXPECT_FALSE(sender->set_track(call.video_track));
  auto params = sender->get_parameters();
  EXPECT_FALSE(sender->set_parameters(params).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // frames keep arriving at the source
  pattern.stop();
  call.video_track->remove_sink(local);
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
  ASSERT_TRUE(call.flowing(pattern, tone, 5));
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
  // Logged under the receiving media's own target.
  const auto events = capture.events_for("rtc_bridge::receive_media");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const qev::log::CapturedEvent& e) {
    return e.message.find("could not be decoded") != std::string::npos;
  }));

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

// Holds the decode thread of the stream it watches until the test opens it.
struct StuckVideoSink : VideoSinkObserver {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  explicit StuckVideoSink(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  void on_frame(std::unique_ptr<VideoFrame>) override {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
  }
  std::shared_ptr<Gate> gate;
};

TEST(Media, ADecoderThatFallsBehindDropsTheOldestPacketsWithinItsBound) {
  MediaCall call;
  ASSERT_TRUE(call.start());
  PatternProducer pattern(call.video_source);
  ToneProducer tone(call.audio_source, 900.0);
  ASSERT_TRUE(call.flowing(pattern, tone, 5));
  auto gate = std::make_shared<StuckVideoSink::Gate>();
  auto stuck = new_native_video_sink(std::make_unique<StuckVideoSink>(gate));
  auto remote_video = std::static_pointer_cast<VideoTrack>(call.remote_video);
  remote_video->add_sink(stuck);
  auto state = call.pair.b->transceivers()[1]->state();
  std::shared_ptr<impl::ReceiveBranch> branch;
  {
    std::lock_guard lock(state->mu);
    branch = state->receive_branch;
  }
  ASSERT_NE(branch, nullptr);
  std::uint64_t discarded = 0;
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : nlohmann::json::parse(get_stats(*call.pair.b).json))
      if (e.value("type", "") == "inbound-rtp" && e.value("kind", "") == "video")
        discarded = e.value("packetsDiscarded", std::uint64_t{0});
    return discarded > 0;
  }));
  guint64 held_buffers = 0, held_bytes = 0;
  g_object_get(branch->decode_src, "current-level-buffers", &held_buffers, "current-level-bytes", &held_bytes,
               nullptr);
  EXPECT_LE(held_buffers, impl::kReceiveQueueBound.buffers);
  EXPECT_LE(held_bytes, impl::kReceiveQueueBound.bytes);
  // Only the stuck stream falls behind: the audio goes on.
  {
    std::lock_guard lock(call.audio->mu);
    call.audio->samples.clear();
  }
  EXPECT_TRUE(eventually([&] { return std::abs(call.audio->frequency() - 900.0) < 40.0; }));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  remote_video->remove_sink(stuck);
}

}  // namespace
}  // namespace rtc_bridge::test

namespace rtc_bridge::test {
namespace {

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < sdp.size();) {
    auto end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    lines.push_back(sdp.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The payload number of an "a=rtpmap:", "a=fmtp:" or "a=rtcp-fb:" line.
std::string payload_of(const std::string& line) {
  const auto colon = line.find(':');
  return line.substr(colon + 1, line.find(' ') - colon - 1);
}

bool codec_line(const std::string& l) {
  return l.rfind("a=rtpmap:", 0) == 0 || l.rfind("a=fmtp:", 0) == 0 ||
         l.rfind("a=rtcp-fb:", 0) == 0;
}

// `answer` with its video section naming only `name` (with its lines from
// `offer`), as a browser answers when it takes one of the offered codecs.
std::string answer_with_only(const std::string& answer, const std::string& offer,
                             const std::string& name) {
  std::string pt;
  std::vector<std::string> codec;
  for (const auto& l : sdp_lines(offer))
    if (l.rfind("a=rtpmap:", 0) == 0 && l.find(" " + name + "/") != std::string::npos)
      pt = payload_of(l);
  for (const auto& l : sdp_lines(offer))
    if (codec_line(l) && payload_of(l) == pt) codec.push_back(l);
  std::string out;
  bool video = false;
  for (const auto& l : sdp_lines(answer)) {
    if (l.rfind("m=", 0) == 0) video = l.rfind("m=video", 0) == 0;
    if (video && l.rfind("m=video", 0) == 0) {
      // m=video <port> <proto> <formats...>
      std::size_t cut = 0;
      for (int field = 0; field < 3; ++field) cut = l.find(' ', cut) + 1;
      out += l.substr(0, cut) + pt + "\r\n";
      for (const auto& c : codec) out += c + "\r\n";
      continue;
    }
    if (video && codec_line(l)) continue;
    out += l + "\r\n";
  }
  return out;
}

// A's camera or screen at B with A's rate capped, B's pictures counted.
struct CappedVideo {
  WarningEcho echo;
  LoopbackPair pair;
  std::shared_ptr<VideoTrackSource> source;
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<ReceivedVideo> video = std::make_shared<ReceivedVideo>();
  std::shared_ptr<NativeVideoSink> sink =
      new_native_video_sink(std::make_unique<VideoCounter>(video));
  std::shared_ptr<VideoTrack> remote;

  CappedVideo(int width, int height, bool screen)
      : source(new_video_track_source(width, height, screen)) {}
  // Negotiated, capped and connected; a failed step leaves its text in `pair.last_error`
  // where it gives one.
  bool start(bool screen, int max_bitrate_bps) {
    track = pair.factory->create_video_track(screen ? "qev-screen" : "qev-camera", source);
    if (!pair.a->add_track(track, {"qev"}).ok() || !pair.negotiate()) return false;
    auto sender = pair.a->transceivers()[0]->sender();
    auto params = sender->get_parameters();
    params.encodings[0].has_max_bitrate_bps = true;
    params.encodings[0].max_bitrate_bps = max_bitrate_bps;
    if (!sender->set_parameters(params).ok()) return false;
    auto received = pair.b->transceivers();
    if (received.size() != 1u) return false;
    remote = std::static_pointer_cast<VideoTrack>(received[0]->receiver()->track());
    remote->add_sink(sink);
    return pair.wait_connected();
  }
  ~CappedVideo() {
    if (remote) remote->remove_sink(sink);
  }
};

// Under the rate a picture needs, a camera's is sent at half its size; a
// screen's keeps its size, so that its text stays legible.
TEST(Media, ACameraAtALowRateIsHalvedInSizeAndAScreenKeepsItsSize) {
  for (const bool screen : {false, true}) {
    SCOPED_TRACE(screen ? "screen" : "camera");
    CappedVideo call(640, 480, screen);
    ASSERT_TRUE(call.start(screen, 100'000)) << call.pair.last_error;
    auto& video = call.video;
    PatternProducer pattern(call.source, 640, 480, 15);
    pattern.start();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(video->mu);
      return video->frames >= 10;
    }));
    pattern.stop();
    {
      std::lock_guard lock(video->mu);
      EXPECT_EQ(video->width, screen ? 640 : 320);
      EXPECT_EQ(video->height, screen ? 480 : 240);
    }
  }
}

// A picture the encoder cannot fit into the camera's rate at its size
// (fresh noise in every pixel at 30 kbit/s): it drops frames, and the sent
// size steps down by a quarter, although the rate alone keeps 320 x 240.
TEST(Media, ACameraWhoseEncoderDropsFramesIsSentSmaller) {
  CappedVideo call(320, 240, false);
  ASSERT_TRUE(call.start(false, 30'000)) << call.pair.last_error;
  auto& video = call.video;
  auto& source = call.source;
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.load(); ++n) {
      auto b = new_i420_buffer(320, 240, 320, 160, 160);
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; x += 8) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          std::memcpy(b->data_y() + y * b->stride_y() + x, &state, 8);
        }
      std::fill_n(b->data_u(), b->stride_u() * 120, 128);
      std::fill_n(b->data_v(), b->stride_v() * 120, 128);
      source->on_captured_frame(VideoFrame(b->data(), n * 33'333LL, 0));
      next += std::chrono::milliseconds(33);
      std::this_thread::sleep_until(next);
    }
  });
  const bool smaller = eventually([&] {
    std::lock_guard lock(video->mu);
    return video->frames > 0 && video->width < 320;
  });
  stop = true;
  feed.join();
  EXPECT_TRUE(smaller);
  {
    std::lock_guard lock(video->mu);
    EXPECT_EQ(video->width, 240);
    EXPECT_EQ(video->height, 180);
  }
}

TEST(Media, AnOfferedCodecTheAnswerLeftOutIsStillDecoded) {
  WarningEcho echo;
  LoopbackPair pair;
  auto source = new_video_track_source(320, 240, false);
  auto track = pair.factory->create_video_track("qev-camera", source);
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Video, {}).ok());
  NegotiationEdits edits;
  edits.before_answer = [&] { ASSERT_TRUE(pair.b->add_track(track, {"qev"}).ok()); };
  // b sends the first codec of its own answer; a is told the answer took another.
  std::string sent;
  edits.answer = [&](std::string answer) {
    const auto at = answer.find("a=rtpmap:");
    sent = answer.substr(answer.find(' ', at) + 1, answer.find('/', at) - answer.find(' ', at) - 1);
    return answer;
  };
  edits.answer_to_a = [&](std::string answer) {
    return answer_with_only(answer, pair.last_offer, sent == "VP9" ? "VP8" : "VP9");
  };
  ASSERT_TRUE(pair.negotiate(edits)) << pair.last_error;
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(pair.last_answer.find(" " + sent + "/"), std::string::npos) << pair.last_answer;
  auto video = std::make_shared<ReceivedVideo>();
  auto sink = new_native_video_sink(std::make_unique<VideoCounter>(video));
  auto remote = pair.a->transceivers();
  ASSERT_EQ(remote.size(), 1u);
  auto remote_track = std::static_pointer_cast<VideoTrack>(remote[0]->receiver()->track());
  remote_track->add_sink(sink);
  ASSERT_TRUE(pair.wait_connected());
  PatternProducer pattern(source);
  pattern.start();
  // About 8 s on a quiet machine before ten frames are decoded, and three times
  // that under load: what counts here is that they come.
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(video->mu);
        return video->frames >= 10;
      },
      std::chrono::seconds(60)))
      << sent
      << " sent, answer to a:\n"
      << pair.last_answer;
  pattern.stop();
  remote_track->remove_sink(sink);
}

}  // namespace
}  // namespace rtc_bridge::test
