// Congestion control between two bridge peers on loopback: what the
// descriptions negotiate, and the estimate the statistics carry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "media_harness.hpp"
#include "noise_producer.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/tracks.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace rtc_bridge::test {
namespace {

constexpr std::string_view kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The m-sections of a description, each from its "m=" line to the next.
std::vector<std::string> sections(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t at = sdp.find("m=");
  while (at != std::string::npos) {
    const auto next = sdp.find("\r\nm=", at);
    out.push_back(sdp.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at));
    at = next == std::string::npos ? next : next + 2;
  }
  return out;
}

std::string twcc_line(const std::string& section) {
  const auto at = section.find(std::string(kTwcc));
  if (at == std::string::npos) return {};
  const auto begin = section.rfind("a=extmap:", at);
  return section.substr(begin, at - begin);
}

// Offer and answer ask for transport-wide feedback on every audio and video
// line; an answer keeps the offer's extension id, and a REMB offer is taken.
TEST(Congestion, DescriptionsCarryTransportWideFeedback) {
  for (const bool remote_style : {false, true}) {
    SCOPED_TRACE(remote_style ? "offer with id 5 and goog-remb" : "our offer");
    LoopbackPair pair;
    auto audio = pair.factory->create_audio_track("a", new_audio_track_source({}, 48000, 1, 100));
    auto video = pair.factory->create_video_track("v", new_video_track_source(320, 240, false));
    ASSERT_TRUE(pair.a->add_track(audio, {"s"}).ok());
    ASSERT_TRUE(pair.a->add_track(video, {"s"}).ok());
    LoopbackPair::Edits edits;
    if (remote_style) {
      edits.offer = [](std::string sdp) {
        for (std::size_t at; (at = sdp.find("a=extmap:3 ")) != std::string::npos;)
          sdp.replace(at, 11, "a=extmap:5 ");
        const std::string twcc = "a=rtcp-fb:96 transport-cc\r\n",
                          remb = "a=rtcp-fb:96 goog-remb\r\n";
        for (std::size_t at = 0; (at = sdp.find(twcc, at)) != std::string::npos;
             at += remb.size() + twcc.size())
          sdp.insert(at, remb);
        return sdp;
      };
    }
    ASSERT_TRUE(pair.negotiate(edits)) << pair.last_error;
    for (const auto* sdp : {&pair.last_offer, &pair.last_answer}) {
      const auto media = sections(*sdp);
      ASSERT_EQ(media.size(), 2u);
      for (const auto& m : media) {
        EXPECT_EQ(twcc_line(m), remote_style ? "a=extmap:5 " : "a=extmap:3 ") << m;
        const std::string pt = m.rfind("m=audio", 0) == 0 ? "111" : "96";
        EXPECT_NE(m.find("a=rtcp-fb:" + pt + " transport-cc"), std::string::npos) << m;
      }
    }
  }
}

// A sender's estimate on its selected candidate pair (0 when absent) and
// what its stream of `kind` sent, in bytes.
std::pair<double, std::uint64_t> estimate_and_sent(PeerConnection& pc, std::string_view kind) {
  const auto report = nlohmann::json::parse(get_stats(pc).json);
  std::string selected;
  for (const auto& e : report)
    if (e.value("type", "") == "transport") selected = e.value("selectedCandidatePairId", "");
  double estimate = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : report) {
    if (e.value("type", "") == "candidate-pair" && e.value("id", "") == selected)
      estimate = e.value("availableOutgoingBitrate", 0.0);
    if (e.value("type", "") == "outbound-rtp" && e.value("kind", "") == kind)
      bytes = e.value("bytesSent", 0ull);
  }
  return {estimate, bytes};
}

struct Call {
  LoopbackPair pair;
  std::shared_ptr<VideoTrackSource> video_source = new_video_track_source(640, 360, false);
  std::shared_ptr<AudioTrackSource> audio_source = new_audio_track_source({}, 48000, 1, 100);
  std::shared_ptr<RtpSender> video_sender;
  bool start() {
    auto audio = pair.factory->create_audio_track("a", audio_source);
    auto video = pair.factory->create_video_track("v", video_source);
    if (!pair.a->add_track(audio, {"s"}).ok()) return false;
    auto added = pair.a->add_track(video, {"s"});
    if (!added.ok()) return false;
    video_sender = *added;
    return pair.negotiate() && pair.wait_connected();
  }
  std::pair<double, std::uint64_t> sample() { return estimate_and_sent(*pair.a, "video"); }
};

// On an ample path the estimate starts at 300 kbit/s of video (plus audio),
// grows with the feedback, and the encoder follows it up to the sender's maximum.
TEST(Congestion, EstimateGrowsToTheSendersMaximumAndTheEncoderFollows) {
  Call call;
  ASSERT_TRUE(call.start());
  auto params = call.video_sender->get_parameters();
  ASSERT_FALSE(params.encodings.empty());
  params.encodings[0].has_max_bitrate_bps = true;
  params.encodings[0].max_bitrate_bps = 800'000;
  ASSERT_TRUE(call.video_sender->set_parameters(params).ok());
  NoiseProducer noise(call.video_source, 640, 360, 15);
  noise.start();
  double first = 0;
  ASSERT_TRUE(eventually([&] { return (first = call.sample().first) > 0; }, 5s));
  EXPECT_LE(first, 332'000 * 1.6);
  EXPECT_TRUE(eventually([&] { return call.sample().first >= 800'000 + 32'000; }, 30s))
      << call.sample().first;
  // What the encoder sends over three seconds is near the maximum, not the start rate.
  const auto before = call.sample();
  std::this_thread::sleep_for(3s);
  const auto after = call.sample();
  const double sent_bps = static_cast<double>(after.second - before.second) * 8 / 3;
  EXPECT_GT(sent_bps, 500'000);
  EXPECT_LT(sent_bps, 1'000'000);
}

// The RTCP bytes that leave one side's RTP session, headers aside.
struct RtcpCount {
  std::atomic<std::uint64_t> bytes{0};
  static GstPadProbeReturn on(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info))
      static_cast<RtcpCount*>(data)->bytes.fetch_add(gst_buffer_get_size(b));
    return GST_PAD_PROBE_OK;
  }
  bool watch(PeerConnection& pc) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc.core()->webrtc), "rtpbin");
    if (!rtpbin) return false;
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    GstPad* pad = session ? gst_element_get_static_pad(session, "send_rtcp_src") : nullptr;
    if (pad) gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on, this, nullptr);
    if (pad) gst_object_unref(pad);
    if (session) gst_object_unref(session);
    gst_object_unref(rtpbin);
    return pad != nullptr;
  }
};

// An audio call both ways: the RTCP of each side stays within a few per
// cent of its audio (feedback every 250 ms, not 50), and the feedback keeps
// the sender's estimate at what the audio may send.
TEST(Congestion, AnAudioCallsRtcpIsAFewPerCentOfItsAudioAndTheEstimateHolds) {
  RtcpCount a, b;  // outlive the connections, whose threads count into them
  LoopbackPair pair;
  auto source = new_audio_track_source({}, 48000, 1, 100);
  auto back = new_audio_track_source({}, 48000, 1, 100);
  ASSERT_TRUE(pair.a->add_track(pair.factory->create_audio_track("a", source), {"s"}).ok());
  ASSERT_TRUE(pair.b->add_track(pair.factory->create_audio_track("b", back), {"s"}).ok());
  ASSERT_TRUE(pair.negotiate()) << pair.last_error;
  ASSERT_TRUE(pair.wait_connected());
  ToneProducer tone(source, 440), tone_back(back, 330);
  tone.start();
  tone_back.start();
  ASSERT_TRUE(a.watch(*pair.a));
  ASSERT_TRUE(b.watch(*pair.b));
  auto sample = [&] { return estimate_and_sent(*pair.a, "audio"); };
  // The interval follows what arrived over a second: from the third on.
  std::this_thread::sleep_for(3s);
  const auto rtcp_before = a.bytes.load() + b.bytes.load();
  const auto before = sample();
  std::this_thread::sleep_for(6s);
  const auto rtcp = a.bytes.load() + b.bytes.load() - rtcp_before;
  const auto after = sample();
  tone.stop();
  tone_back.stop();
  const double audio_bps = static_cast<double>(after.second - before.second) * 8 / 6;
  const double rtcp_bps = static_cast<double>(rtcp) * 8 / 6 / 2;
  std::printf("audio %.1f kbit/s a way, RTCP %.2f kbit/s a way, estimate %.0f kbit/s\n",
              audio_bps / 1000, rtcp_bps / 1000, after.first / 1000);
  EXPECT_GT(audio_bps, 20'000);
  EXPECT_LT(rtcp_bps, 0.15 * audio_bps);
  EXPECT_GE(after.first, 32'000);
}

}  // namespace
}  // namespace rtc_bridge::test
