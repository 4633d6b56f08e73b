// Calls whose descriptions differ from the bridge's own, as a peer of another
// implementation writes them: other payload numbers and extension ids, an
// answerer that accepts only one video codec, a renegotiation that adds a
// track the answerer only receives, and the stream ids each side announces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

// Replaces every occurrence of `from` in `text`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "1" to "11" turns "1 1" into "11 11" and stops. The searched text must
  // not be empty, as an empty string is found at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The bridge's payload numbers moved elsewhere, and the media id's extension
// moved to id 4 with an audio-level extension at id 1, as a browser offers.
std::string as_other_implementation(std::string sdp) {
  // No new number equals an old number of a later pair, so a payload moved once is not moved again
  // by a following pass.
  for (auto [from, to] : {std::pair{"111", "109"}, {"96", "120"}, {"98", "121"}, {"102", "122"}}) {
    // The attribute name is part of the search, so "a=rtpmap:111 " becomes "a=rtpmap:109 " while
    // the same digits elsewhere are left to the two narrower replacements below.
    for (const std::string key : {"a=rtpmap:", "a=rtcp-fb:", "a=fmtp:"})
      sdp = replace_all(sdp, key + from + " ", key + to + " ");
    // The payload list of an m-line separates numbers with spaces, and its last number is followed
    // by the line end instead; the two forms need a replacement each.
    sdp = replace_all(sdp, std::string(" ") + from + " ", std::string(" ") + to + " ");
    sdp = replace_all(sdp, std::string(" ") + from + "\r\n", std::string(" ") + to + "\r\n");
  }
  // Id 1 is not just freed but given another meaning, so an answerer that assumed its own
  // numbering would label the wrong extension.
  return replace_all(sdp, "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
                     "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                     "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid");
}

// The m-line section of `sdp` that starts with `m=<kind>`, up to the next m-line.
std::string section(const std::string& sdp, const std::string& kind, int nth = 0) {
  // The index nth counts from zero, and each further search starts one character past the previous
  // hit. A missing section gives an empty string, in which nothing is found, so a check that some
  // text is absent needs a check beside it that other text is present.
  std::size_t at = 0;
  for (int i = 0; i <= nth; ++i) {
    at = sdp.find("m=" + kind, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return {};
  }
  // For the last section the search gives npos; the length is then larger than what remains, and
  // substr stops at the end of the text.
  return sdp.substr(at, sdp.find("\nm=", at) - at);
}

// One side's local media and what it receives.
struct Side {
  // The order of members matters: the sources and the received-data objects are initialised before
  // the sinks and producers built from them, and are destroyed after them.
  std::shared_ptr<VideoTrackSource> video_source = new_video_track_source(320, 240, false);
  std::shared_ptr<AudioTrackSource> audio_source = new_audio_track_source({}, 48000, 1, 100);
  std::shared_ptr<ReceivedVideo> video = std::make_shared<ReceivedVideo>();
  std::shared_ptr<ReceivedAudio> audio = std::make_shared<ReceivedAudio>();
  std::shared_ptr<NativeVideoSink> video_sink = new_native_video_sink(std::make_unique<VideoCounter>(video));
  std::shared_ptr<NativeAudioSink> audio_sink = new_native_audio_sink(std::make_unique<AudioCollector>(audio), 48000, 1);
  // Tracks that already carry a sink. Keeping them here lets watch run again after a renegotiation
  // and lets the destructor detach the sinks.
  std::vector<std::shared_ptr<MediaStreamTrack>> watched;
  PatternProducer pattern{video_source};
  ToneProducer tone{audio_source, 800.0};

  // Audio is added first, so video becomes the second m-line, which the tests rely on when they
  // use transceivers()[1]. Both tracks share one stream id.
  bool add(PeerConnection& pc, PeerConnectionFactory& factory, const std::string& name, bool video_too) {
    auto audio_track = factory.create_audio_track(name + "-audio", audio_source);
    if (!pc.add_track(audio_track, {name + "-stream"}).ok()) return false;
    return !video_too || pc.add_track(factory.create_video_track(name + "-video", video_source), {name + "-stream"}).ok();
  }
  // Sinks on every received track of `pc`.
  void watch(PeerConnection& pc) {
    for (auto& t : pc.transceivers()) {
      auto track = t->receiver()->track();
      // A track seen before is skipped; a second sink registration could count its frames twice.
      if (std::find(watched.begin(), watched.end(), track) != watched.end()) continue;
      watched.push_back(track);
      if (t->media_type() == MediaType::Video) std::static_pointer_cast<VideoTrack>(track)->add_sink(video_sink);
      else std::static_pointer_cast<AudioTrack>(track)->add_sink(audio_sink);
    }
  }
  int frames() {
    std::lock_guard lock(video->mu);
    return video->frames;
  }
  // Producers stop first, then the sinks are detached from tracks that the watched list still
  // keeps alive.
  ~Side() {
    pattern.stop();
    tone.stop();
    for (auto& t : watched) {
      if (t->kind() == MediaType::Video) std::static_pointer_cast<VideoTrack>(t)->remove_sink(video_sink);
      else std::static_pointer_cast<AudioTrack>(t)->remove_sink(audio_sink);
    }
  }
};

struct TwoWayCall {
  // Declared before the two sides, the pair is destroyed after them, so the sides detach their
  // sinks while the connections still exist.
  LoopbackPair pair;
  Side a, b;
  void start_media() {
    a.watch(*pair.a);
    b.watch(*pair.b);
    a.pattern.start();
    a.tone.start();
    b.pattern.start();
    b.tone.start();
  }
  // Video decoded and the tone heard on both sides.
  void expect_media_both_ways() {
    EXPECT_TRUE(eventually([&] { return a.frames() >= 10 && b.frames() >= 10; }))
        << "frames at a " << a.frames() << ", at b " << b.frames();
    EXPECT_TRUE(eventually([&] {
      // Both sides send 800 Hz, and a measured tone strictly between 750 and 850 Hz passes, which
      // leaves room for coding and measuring errors.
      return std::abs(a.audio->frequency() - 800.0) < 50.0 && std::abs(b.audio->frequency() - 800.0) < 50.0;
    })) << "tone at a " << a.audio->frequency() << ", at b " << b.audio->frequency();
  }
};

TEST(Interop, AnswersAnOfferWithOtherPayloadNumbersAndExtensionIds) {
  TwoWayCall call;
  ASSERT_TRUE(call.a.add(*call.pair.a, *call.pair.factory, "a", true));
  LoopbackPair::Edits edits;
  edits.offer = as_other_implementation;
  // A failed ASSERT in this lambda leaves only the lambda: the negotiation goes on, though the
  // test is already marked as failed.
  edits.before_answer = [&] { ASSERT_TRUE(call.b.add(*call.pair.b, *call.pair.factory, "b", true)); };
  ASSERT_TRUE(call.pair.negotiate(edits)) << call.pair.last_error;
  const std::string& answer = call.pair.last_answer;
  // The answer keeps the offer's extension id and payload numbers, and sends on both lines.
  EXPECT_EQ(answer.find("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos) << answer;
  EXPECT_NE(section(answer, "audio").find("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);
  EXPECT_NE(section(answer, "video").find("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);
  EXPECT_NE(section(answer, "audio").find("a=rtpmap:109 OPUS/48000/2"), std::string::npos) << answer;
  EXPECT_NE(section(answer, "video").find("a=rtpmap:120 VP8/90000"), std::string::npos) << answer;
  // Sendrecv shows that b's own track was attached to the offered line; otherwise b would only
  // receive on it.
  EXPECT_NE(section(answer, "video").find("a=sendrecv"), std::string::npos) << answer;
  EXPECT_EQ(call.pair.b->transceivers()[1]->mid(), "1");
  ASSERT_TRUE(call.pair.wait_connected());
  call.start_media();
  call.expect_media_both_ways();
}

class AnswererCodec : public ::testing::TestWithParam<std::string> {};

TEST_P(AnswererCodec, IsTheOneBothSidesSend) {
  TwoWayCall call;
  auto video = call.pair.factory->rtp_capabilities(MediaType::Video).codecs;
  auto wanted = std::find_if(video.begin(), video.end(), [](const auto& c) { return c.name == GetParam(); });
  // Which codecs exist depends on the installation, so a missing one skips the case instead of
  // failing it.
  if (wanted == video.end()) GTEST_SKIP() << GetParam() << " is not installed here";
  ASSERT_TRUE(call.a.add(*call.pair.a, *call.pair.factory, "a", true));
  LoopbackPair::Edits edits;
  edits.before_answer = [&] {
    ASSERT_TRUE(call.b.add(*call.pair.b, *call.pair.factory, "b", true));
    // The preference is set between offer and answer: the video transceiver has to exist by then,
    // and the answer is where the choice takes effect.
    ASSERT_TRUE(call.pair.b->transceivers()[1]->set_codec_preferences({*wanted}).ok());
  };
  ASSERT_TRUE(call.pair.negotiate(edits)) << call.pair.last_error;
  const std::string video_answer = section(call.pair.last_answer, "video");
  EXPECT_NE(video_answer.find(" " + GetParam() + "/90000"), std::string::npos) << video_answer;
  EXPECT_EQ(video_answer.find("VP8"), std::string::npos) << video_answer;
  ASSERT_TRUE(call.pair.wait_connected());
  call.start_media();
  call.expect_media_both_ways();
  // The statistics confirm what is really sent, not only what was negotiated. The outbound video
  // entry names its codec by id, and a second pass looks that id up, since the codec entry may
  // stand before it in the list. Missing keys read as empty strings, so unrelated entries are
  // passed over.
  const auto sent = nlohmann::json::parse(get_stats(*call.pair.a).json);
  std::string codec_id, mime;
  for (const auto& e : sent)
    if (e.value("type", "") == "outbound-rtp" && e.value("kind", "") == "video") codec_id = e.value("codecId", "");
  for (const auto& e : sent)
    if (e.value("id", "") == codec_id) mime = e.value("mimeType", "");
  EXPECT_EQ(mime, "video/" + GetParam());
}

// The values must differ from VP8, because the test requires VP8 to be absent from the answer.
INSTANTIATE_TEST_SUITE_P(Interop, AnswererCodec, ::testing::Values("VP9", "H264"));

TEST(Interop, RenegotiationAddsATrackTheAnswererOnlyReceives) {
  TwoWayCall call;
  ASSERT_TRUE(call.a.add(*call.pair.a, *call.pair.factory, "a", false));
  LoopbackPair::Edits edits;
  edits.before_answer = [&] { ASSERT_TRUE(call.b.add(*call.pair.b, *call.pair.factory, "b", false)); };
  ASSERT_TRUE(call.pair.negotiate(edits)) << call.pair.last_error;
  // Each side's streams reach the other.
  EXPECT_NE(call.pair.last_offer.find("a=msid:a-stream a-audio"), std::string::npos) << call.pair.last_offer;
  EXPECT_NE(call.pair.last_answer.find("a=msid:b-stream b-audio"), std::string::npos) << call.pair.last_answer;
  auto& b_events = *call.pair.b_events;
  auto& a_events = *call.pair.a_events;
  // Tracks are announced through events, so the lists are read only after the wait has seen the
  // expected entry.
  ASSERT_TRUE(b_events.monitor.wait_for([&] { return b_events.track_streams.size() == 1; }));
  ASSERT_TRUE(a_events.monitor.wait_for([&] { return a_events.track_streams.size() == 1; }));
  EXPECT_EQ(b_events.track_streams[0], "a-stream");
  EXPECT_EQ(a_events.track_streams[0], "b-stream");
  ASSERT_TRUE(call.pair.wait_connected());

  // a adds its camera; b has nothing to send on it and says so.
  ASSERT_TRUE(call.pair.a->add_track(call.pair.factory->create_video_track("a-video", call.a.video_source),
                                     {"a-stream"}).ok());
  // At this point b has no video track to watch yet. The camera pattern already runs, so frames
  // can flow once the new line is negotiated.
  call.start_media();
  ASSERT_TRUE(call.pair.negotiate()) << call.pair.last_error;
  const std::string offer_video = section(call.pair.last_offer, "video");
  EXPECT_NE(offer_video.find("a=msid:a-stream a-video"), std::string::npos) << offer_video;
  // The leading space matches a msid carried inside another attribute, such as an a=ssrc line;
  // "a=msid:" has no space before it.
  EXPECT_EQ(call.pair.last_offer.find(" msid:user"), std::string::npos) << call.pair.last_offer;
  const std::string answer_video = section(call.pair.last_answer, "video");
  EXPECT_NE(answer_video.find("a=recvonly"), std::string::npos) << answer_video;
  EXPECT_EQ(answer_video.find("a=msid"), std::string::npos) << answer_video;
  ASSERT_TRUE(b_events.monitor.wait_for([&] { return b_events.tracks.size() == 2; }));
  // This second call attaches a sink to the new video track only; the audio track from the first
  // round is already in the watched list.
  call.b.watch(*call.pair.b);
  // Only b is checked, as a receives no video in this call.
  EXPECT_TRUE(eventually([&] { return call.b.frames() >= 10; })) << call.b.frames();
  // Tracks already announced are not announced again.
  std::lock_guard lock(b_events.monitor.mutex());
  // Two entries are the audio of the first round and the video of the second. A repeated
  // announcement of the audio would make three.
  EXPECT_EQ(b_events.tracks.size(), 2u);
  EXPECT_EQ(b_events.track_streams, (std::vector<std::string>{"a-stream", "a-stream"}));
}

}  // namespace
}  // namespace rtc_bridge::test
