// End to end on loopback: local media pushed on one peer arrives at the other
// peer's taps, and both peers' statistics show it.
#include <gtest/gtest.h>

#include <map>

#include "loopback.hpp"
#include "media_feed.hpp"
#include "rtc_bridge/runtime.hpp"

namespace qev::rtc::native::test {
namespace {

TEST(Media, PatternAndToneReachTheOtherPeersTapsAndStatistics) {
  Loopback pair;
  auto a_slots = pair.a->add_media_tracks();
  auto b_slots = pair.b->add_media_tracks();
  ASSERT_TRUE(a_slots && b_slots);
  auto camera = pair.factory->create_camera_source("cam", 320, 240);
  auto mic = pair.factory->create_audio_track("mic");
  ASSERT_TRUE(camera && mic);
  ASSERT_TRUE(pair.a->attach_track((*a_slots)[1], camera->track));
  ASSERT_TRUE(pair.a->attach_track((*a_slots)[0], mic->track));

  // Consumers registered before the remote tracks exist start when they arrive.
  auto video = std::make_shared<FrameCollector>();
  auto audio = std::make_shared<ToneCollector>();
  ASSERT_TRUE(pair.b->set_remote_video_sink((*b_slots)[1], video));
  ASSERT_TRUE(pair.b->set_remote_audio_sink((*b_slots)[0], audio));
  EXPECT_EQ(pair.b->set_remote_video_sink((*b_slots)[0], video).error().kind(), RtcErrorKind::TrackKindMismatch);
  EXPECT_EQ(pair.b->set_remote_audio_sink(99, audio).error().kind(), RtcErrorKind::UnknownTransceiver);
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  // The answerer's own transceivers take the offered m-lines: none is added.
  EXPECT_EQ(pair.b->transceivers().size(), 3u);
  EXPECT_EQ(pair.b->transceiver_for_slot(1), (*b_slots)[1]);

  Paced pattern, tone;
  push_pattern(pattern, camera->source, 320, 240, 30);
  push_tone(tone, mic->source, 1000.0);
  ASSERT_TRUE(eventually([&] { return video->count() >= 20; })) << video->count();
  ASSERT_TRUE(eventually([&] { return std::abs(audio->frequency() - 1000.0) < 50.0; })) << audio->frequency();
  {
    std::lock_guard lock(video->mu);
    EXPECT_EQ(video->width, 320u);
    EXPECT_EQ(video->height, 240u);
    EXPECT_TRUE(video->i420);
    EXPECT_NEAR(video->luma, 200, 12);
  }
  {
    std::lock_guard lock(audio->mu);
    EXPECT_EQ(audio->rate, 48000u);
    EXPECT_EQ(audio->channels, 1u);
  }

  // Both directions carry audio and video (b sends its placeholders).
  for (auto* peer : {pair.a.get(), pair.b.get()}) {
    auto stats = pair.run(peer->get_stats());
    ASSERT_TRUE(stats) << stats.error().debug();
    EXPECT_GT(stats->audio_packets_sent, 0u);
    EXPECT_GT(stats->audio_packets_received, 0u);
    ASSERT_FALSE(stats->outbound_video.empty());
    EXPECT_GT(stats->outbound_video[0].bytes_sent, 0u);
    EXPECT_GT(stats->outbound_video[0].frames_encoded, 0u);
    ASSERT_FALSE(stats->inbound_video.empty());
    EXPECT_GT(stats->inbound_video[0].frames_decoded, 0u);
    EXPECT_EQ(stats->local_candidate_type, 0);  // host on loopback
    EXPECT_EQ(stats->remote_candidate_type, 0);
  }
  auto stats = pair.run(pair.a->get_stats());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->outbound_video[0].mid, "1");
  EXPECT_EQ(stats->outbound_video[0].frame_width, 320u);
  // Only changes of the pair are published, however often it is read (an
  // early report may still see the peer's candidate as peer-reflexive).
  const auto pairs = all_of<SelectedPairChanged>(pair.a_log->events());
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.back().local, 0);
  EXPECT_EQ(pairs.back().remote, 0);
  for (std::size_t i = 1; i < pairs.size(); ++i)
    EXPECT_FALSE(pairs[i].local == pairs[i - 1].local && pairs[i].remote == pairs[i - 1].remote);
  ASSERT_TRUE(pair.run(pair.a->get_stats()));
  EXPECT_EQ(all_of<SelectedPairChanged>(pair.a_log->events()).size(), pairs.size());

  // The codec in use comes from the last report and goes with a track change.
  EXPECT_EQ(pair.a->video_codec_in_use((*a_slots)[1]).value(), VideoCodec::Vp8);
  EXPECT_EQ(pair.a->video_codec_in_use((*a_slots)[0]).value(), std::nullopt);
  ASSERT_TRUE(pair.a->set_sending_track((*a_slots)[1], nullptr));
  EXPECT_EQ(pair.a->video_codec_in_use((*a_slots)[1]).value(), std::nullopt);

  // No consumer stops the tap: nothing arrives after that.
  ASSERT_TRUE(pair.b->set_remote_video_sink((*b_slots)[1], nullptr));
  std::this_thread::sleep_for(100ms);  // a call already running when the tap stopped may finish
  const int stopped_at = video->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(video->count(), stopped_at);
  // A new consumer starts a new tap on the same remote track.
  auto again = std::make_shared<FrameCollector>();
  ASSERT_TRUE(pair.b->set_remote_video_sink((*b_slots)[1], again));
  EXPECT_TRUE(eventually([&] { return again->count() >= 3; }));
  pattern.stop();
  tone.stop();

  const int audio_blocks = audio->count();
  pair.b->close();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(audio->count(), audio_blocks + 25);  // at most what was queued
  const int after_close = audio->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(audio->count(), after_close);
  EXPECT_EQ(pair.b->set_remote_audio_sink((*b_slots)[0], audio).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.run(pair.b->get_stats()).error().kind(), RtcErrorKind::Closed);
}

// A connected pair in which a sends the track `label` on its audio slot to a
// tone collector on b's.
struct OneWayAudio {
  Loopback pair;
  std::array<TransceiverHandle, 3> a_slots{};
  std::shared_ptr<ToneCollector> audio = std::make_shared<ToneCollector>();
  AudioTrackPair track;

  bool connect(std::string_view label) {
    auto a = pair.a->add_media_tracks();
    auto b = pair.b->add_media_tracks();
    auto made = pair.factory->create_audio_track(label);
    if (!a || !b || !made) return false;
    a_slots = *a;
    track = *made;
    return pair.a->attach_track(a_slots[0], track.track) && pair.b->set_remote_audio_sink((*b)[0], audio) &&
           pair.negotiate() && pair.wait_connected();
  }
};

// A new track on the sending side starts a new stream (a new SSRC) on the
// same transceiver: the receiver's decoder for it takes over, and the tap
// already on the remote track goes on with the new voice.
TEST(Media, ASecondStreamOnOneTransceiverReachesTheSameTap) {
  OneWayAudio call;
  ASSERT_TRUE(call.connect("first"));
  auto& pair = call.pair;
  auto& audio = call.audio;
  Paced low;
  push_tone(low, call.track.source, 500.0);
  ASSERT_TRUE(eventually([&] { return std::abs(audio->frequency() - 500.0) < 50.0; }))
      << audio->frequency();

  auto second = pair.factory->create_audio_track("second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(pair.a->attach_track(call.a_slots[0], second->track));
  low.stop();
  Paced high;
  push_tone(high, second->source, 1500.0);
  ASSERT_TRUE(eventually([&] { return std::abs(audio->frequency() - 1500.0) < 50.0; }))
      << audio->frequency();
  const int blocks = audio->count();
  ASSERT_TRUE(eventually([&] { return audio->count() >= blocks + 50; })) << audio->count();
  high.stop();
}

// The stack's media threads stay quiet while a call carries its media: setting
// up may warn a few times, but nothing warns for every packet sent.
TEST(Media, SendingRaisesNoWarningPerPacket) {
  std::mutex mu;
  std::map<std::string, std::uint64_t> by_place;  // warnings per source place
  auto sink = rtc_bridge::new_log_sink([&](std::string line, rtc_bridge::Severity severity) {
    if (severity != rtc_bridge::Severity::Warning) return;
    // "category <object> file:line:function: text": the place without the object.
    if (const auto open = line.find(" <"); open != std::string::npos)
      line.erase(open, line.find("> ", open) - open + 1);
    std::lock_guard lock(mu);
    ++by_place[line.substr(0, line.find(": "))];
  });
  OneWayAudio call;
  ASSERT_TRUE(call.connect("mic"));
  Paced tone;
  push_tone(tone, call.track.source, 1000.0);
  std::uint64_t sent = 0;
  ASSERT_TRUE(eventually([&] {
    auto stats = call.pair.run(call.pair.a->get_stats());
    sent = stats ? stats->audio_packets_sent : 0;
    return sent >= 200;
  }));
  tone.stop();
  std::lock_guard lock(mu);
  for (const auto& [place, count] : by_place) EXPECT_LT(count, sent / 5) << place;
}

TEST(Media, AudioEpochIsBoundOnce) {
  Loopback pair;
  auto signal = std::make_shared<EpochSignal>();
  ASSERT_TRUE(pair.a->bind_audio_epoch(AudioEpoch::of(signal)));
  auto again = pair.a->bind_audio_epoch(AudioEpoch::of(signal));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fixed_text(), "audio epoch is already bound");
  pair.a->close();
  EXPECT_EQ(pair.a->bind_audio_epoch(AudioEpoch::of(signal)).error().kind(), RtcErrorKind::Closed);
}

}  // namespace
}  // namespace qev::rtc::native::test
