// What the backend derives from a statistics report, on hand-written reports.
#include <gtest/gtest.h>

#include "stats_report.hpp"

namespace qev::rtc::native::impl {
namespace {

StatsReport report(const char* json) { return parse_stats_report(json); }

// A fragment without the surrounding brackets, to be joined with the pairs of each case. R2 has no
// candidateType on purpose: it stands for a type that cannot be told.
constexpr char kCandidates[] = R"(
  {"type":"local-candidate","id":"L1","candidateType":"host"},
  {"type":"remote-candidate","id":"R1","candidateType":"relay"},
  {"type":"local-candidate","id":"L2","candidateType":"srflx"},
  {"type":"remote-candidate","id":"R2"})";

TEST(StatsReport, SelectedPairFromTransportOrNominatedPair) {
  struct Case {
    const char* name;
    std::string json;
    // Local type, then remote type, as the cases use them: 0 host, 1 srflx, 3 relay, 4 when the
    // type is missing or the candidate is not in the report, and 255 twice when there is no
    // selected pair.
    std::pair<std::uint8_t, std::uint8_t> types;
  };
  const std::string pairs = R"(
    {"type":"candidate-pair","id":"P1","localCandidateId":"L1","remoteCandidateId":"R1"},
    {"type":"candidate-pair","id":"P2","localCandidateId":"L2","remoteCandidateId":"R2","nominated":true,"state":"succeeded"},
    {"type":"candidate-pair","id":"P3","localCandidateId":"gone","remoteCandidateId":"R1"})";
  // A transport that names P1 wins over P2, although P2 is nominated and succeeded; P2 is used
  // when the transport names nothing. An id that matches no pair, P9, does not fall back to P2:
  // that would give 4, 4 here, not 255, 255.
  const Case cases[] = {
      {"selected by the transport", "[" + pairs + "," + kCandidates + R"(,{"type":"transport","selectedCandidatePairId":""},{"type":"transport","selectedCandidatePairId":"P1"}])", {0, 3}},
      {"nominated and succeeded", "[" + pairs + "," + kCandidates + R"(,{"type":"transport"}])", {1, 4}},
      {"candidate not in the report", "[" + pairs + "," + kCandidates + R"(,{"type":"transport","selectedCandidatePairId":"P3"}])", {4, 3}},
      {"selected id matches no pair", "[" + pairs + R"(,{"type":"transport","selectedCandidatePairId":"P9"}])", {255, 255}},
      {"no candidates at all", "[" + pairs + R"(,{"type":"transport","selectedCandidatePairId":"P1"}])", {4, 4}},
      {"not JSON", "[{", {255, 255}},
  };
  for (const auto& c : cases) {
    const auto r = report(c.json.c_str());
    EXPECT_EQ(selected_pair_of(r), c.types) << c.name;
    // The summary has to agree with selected_pair_of in every case, the unparsable text included.
    const auto stats = connection_stats_of(r);
    EXPECT_EQ(std::pair(stats.local_candidate_type, stats.remote_candidate_type), c.types) << c.name;
  }
}

TEST(StatsReport, AudioSampleFromMediaSourceAndOutboundAudio) {
  EXPECT_FALSE(audio_sample_of(report(R"([{"type":"outbound-rtp","kind":"video","packetsSent":5}])")));
  // The video source is ignored, so 0.5 does not show up. The level 1.7 is limited to 1.0, and the
  // two packet counts, the largest 64-bit value and 7, stop at that maximum instead of wrapping
  // round to 6.
  const auto loud = audio_sample_of(report(R"([
    {"type":"media-source","kind":"video","audioLevel":0.5},
    {"type":"media-source","kind":"audio","audioLevel":1.7,"totalAudioEnergy":-0.0,"totalSamplesDuration":2.5},
    {"type":"outbound-rtp","kind":"audio","packetsSent":18446744073709551615},
    {"type":"outbound-rtp","kind":"audio","packetsSent":7}])"));
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->audio_level, 1.0f);
  EXPECT_EQ(loud->total_audio_energy, 0.0);
  EXPECT_EQ(loud->total_samples_duration, 2.5);
  EXPECT_EQ(loud->sent_total, std::numeric_limits<std::uint64_t>::max());  // saturates
  // An audio source alone is enough for a sample. Its level of 0 and its negative energy are left
  // absent, as is the packet total without an outbound entry, while the missing duration reads as
  // 0.
  const auto silent = audio_sample_of(report(R"([{"type":"media-source","kind":"audio","audioLevel":0,"totalAudioEnergy":-1}])"));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->audio_level);
  EXPECT_FALSE(silent->total_audio_energy);
  EXPECT_FALSE(silent->sent_total);
  EXPECT_EQ(silent->total_samples_duration, 0.0);
}

TEST(StatsReport, CodecMapKeepsOnlyUnambiguousSendingStreams) {
  const auto r = report(R"([
    {"type":"codec","id":"c8","mimeType":"video/VP8"},
    {"type":"codec","id":"c9","mimeType":"video/VP9"},
    {"type":"codec","id":"dup","mimeType":"video/VP8"},
    {"type":"codec","id":"dup","mimeType":"video/VP8"},
    {"type":"outbound-rtp","kind":"video","mid":"1","codecId":"c8","active":true,"packetsSent":3},
    {"type":"outbound-rtp","kind":"video","mid":"2","codecId":"c8","active":true,"packetsSent":3},
    {"type":"outbound-rtp","kind":"video","mid":"2","codecId":"c9","active":true,"packetsSent":3},
    {"type":"outbound-rtp","kind":"video","mid":"3","codecId":"dup","active":true,"packetsSent":3},
    {"type":"outbound-rtp","kind":"video","mid":"4","codecId":"c8","active":false,"packetsSent":3},
    {"type":"outbound-rtp","kind":"video","mid":"5","codecId":"c8","active":true,"packetsSent":0},
    {"type":"outbound-rtp","kind":"audio","mid":"0","codecId":"c8","active":true,"packetsSent":3}])");
  // Mid 2 names two codecs, and mid 3 points to an id that occurs twice, so both stay in the map
  // without a codec, even though the two "dup" entries agree. Mid 4 is inactive, mid 5 has sent
  // nothing and mid 0 is audio: these get no entry.
  const CodecMap expected{{"1", VideoCodec::Vp8}, {"2", std::nullopt}, {"3", std::nullopt}};
  EXPECT_EQ(codec_map_of(r), expected);

  const std::optional<StatsCache> cache = StatsCache{1'000, expected};
  // Times are in nanoseconds. The cache was taken at 1'000, so 2'000'001'000 is an age of
  // 2'000'000'000 and still counts; one nanosecond more is too old.
  EXPECT_EQ(cached_codec(cache, 2'000'001'000, "1"), VideoCodec::Vp8);  // exactly 2 s old
  EXPECT_EQ(cached_codec(cache, 2'000'001'001, "1"), std::nullopt);
  EXPECT_EQ(cached_codec(cache, 999, "1"), std::nullopt);  // taken after now
  EXPECT_EQ(cached_codec(cache, 1'000, "9"), std::nullopt);
  EXPECT_EQ(cached_codec(std::nullopt, 1'000, "1"), std::nullopt);
}

TEST(StatsReport, ConnectionSummary) {
  const auto stats = connection_stats_of(report(R"([
    {"type":"transport","selectedCandidatePairId":"P1"},
    {"type":"candidate-pair","id":"P1","currentRoundTripTime":0.02},
    {"type":"candidate-pair","id":"P1","availableOutgoingBitrate":900000,"currentRoundTripTime":0.5},
    {"type":"inbound-rtp","kind":"audio","packetsReceived":10,"packetsLost":-3},
    {"type":"inbound-rtp","kind":"audio","packetsReceived":5,"packetsLost":2},
    {"type":"inbound-rtp","kind":"video","mid":"2","decoderImplementation":"vp8dec","framesDecoded":4,"frameWidth":640,"frameHeight":360},
    {"type":"inbound-rtp","kind":"video","mid":"10","framesDecoded":1},
    {"type":"outbound-rtp","kind":"audio","packetsSent":11},
    {"type":"outbound-rtp","kind":"video","mid":"1","encoderImplementation":"vp8enc","framesEncoded":30,"framesPerSecond":29.5,"targetBitrate":5e5,"bytesSent":1234,"frameWidth":1280,"frameHeight":720,"active":true,"qualityLimitationReason":"bandwidth"}])"));
  // Two entries share the id P1, and each figure comes from the first entry that has it: the round
  // trip 0.02 from the first, the bitrate from the second.
  EXPECT_EQ(stats.available_outgoing_bitrate, 900000.0);
  EXPECT_EQ(stats.current_round_trip_time, 0.02);
  EXPECT_EQ(stats.audio_packets_received, 15u);
  // The losses are -3 and 2. The negative count is taken as 0 before adding; clamping the sum of
  // -1 would have given 0.
  EXPECT_EQ(stats.audio_packets_lost, 2u);
  EXPECT_EQ(stats.audio_packets_sent, 11u);
  ASSERT_EQ(stats.inbound_video.size(), 2u);
  EXPECT_EQ(stats.inbound_video[0].mid, "10");  // byte order, a prefix first
  EXPECT_EQ(stats.inbound_video[1], (InboundVideoStats{"2", "vp8dec", 4, 640, 360}));
  ASSERT_EQ(stats.outbound_video.size(), 1u);
  // The last value, 2, is the code for the limitation reason "bandwidth". The target bitrate 5e5
  // is compared as a floating-point number.
  EXPECT_EQ(stats.outbound_video[0], (OutboundVideoStats{"1", "vp8enc", 30, 29.5, 5e5, 1234, 1280, 720, true, 2}));
  EXPECT_EQ(connection_stats_of(report("[]")), ConnectionStats{});
}

}  // namespace
}  // namespace qev::rtc::native::impl
