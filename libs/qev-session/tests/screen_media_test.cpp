/*
 * Checks how ScreenMedia sets up screen sending on fake peers. A test adds peers and starts a
 * share; apply() then writes bitrate, frame rate and scale to each viewer's screen sender,
 * renegotiates when the codec order is new, and records events. detach() ends the share. The last
 * test calls the codec ordering directly and needs no peers.
 */
#include <gtest/gtest.h>

#include "module_fakes.hpp"
#include "qev/session/screen_media.hpp"

namespace qev::session::test {
namespace {

// GoogleTest builds a new fixture for each test, so only loops inside a test must reset it. The
// peers are shared with ctx.connections, which lets a test read from peers what apply() did
// through ctx.
class ScreenMediaTest : public ::testing::Test {
 protected:
  // Peers with the three permanent transceivers (or fewer).
  void add_peers(int count, int transceivers = 3) {
    for (int i = 0; i < count; ++i) {
      auto peer = std::make_shared<FakePeer>(IceConfig{}, [](RtcPeerEvent) {}, i);
      // The third track gets index 2, which is where the tests look for the screen encoding; with
      // only two tracks that index does not exist.
      for (int t = 0; t < transceivers; ++t) static_cast<void>(peer->add_track({}));
      const std::string id = "p" + std::to_string(peers.size());
      peers.push_back(peer);
      ctx.peers.push_back(id);
      ctx.connections[id] = peer;
    }
  }
  void share(std::uint32_t w, std::uint32_t h) {
    rules.begin_local();
    static_cast<void>(rules.start_local(0, w, h, std::nullopt, proto::ShareSurface::Monitor, proto::Marks::Vector));
    // Set by hand because apply() does no sending work without a track.
    media.track = std::make_shared<FakeTrack>();
  }

  FakeModuleContext ctx;
  ShareRules rules{"me"};
  ScreenMedia media;
  std::vector<std::shared_ptr<FakePeer>> peers;
};

TEST_F(ScreenMediaTest, BudgetSplitsOverTheViewers) {
  struct Case {
    int viewers;
    std::uint32_t w, h;
    std::optional<VideoCodec> in_use;
    std::uint64_t bitrate;
    double fps;
    std::optional<double> scale;
  };
  // From two viewers on, 30,000,000 is shared out: 15,000,000 each for two, 6,000,000 for five.
  // One viewer is held to 20,000,000. The frame rate shrinks with the share: 15 / 20 of 30 is
  // 22.5, given as 22. Four viewers without a codec in use get less than with Vp9, and 1920x1080
  // is then scaled by 1.5 to 1280x720.
  const Case cases[] = {
      {1, 1280, 720, std::nullopt, 20'000'000, 30, std::nullopt},
      {2, 1280, 720, std::nullopt, 15'000'000, 22, std::nullopt},
      {4, 1280, 720, VideoCodec::Vp9, 7'500'000, 11, std::nullopt},
      {5, 1280, 720, VideoCodec::Vp9, 6'000'000, 9, std::nullopt},
      {4, 1920, 1080, std::nullopt, 6'660'000, 10, 1.5},
      {4, 1280, 720, std::nullopt, 6'660'000, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.viewers);
    // Everything is rebuilt for each row; peers left from the row before would count as viewers
    // and shrink the shares.
    ctx = FakeModuleContext{};
    peers.clear();
    rules = ShareRules{"me"};
    media = ScreenMedia{};
    ctx.codec_in_use = c.in_use;
    add_peers(c.viewers);
    share(c.w, c.h);
    media.apply(ctx, rules);
    const auto& enc = peers[0]->encodings.at(2).encodings.at(0);
    EXPECT_EQ(enc.max_bitrate, c.bitrate);
    EXPECT_EQ(enc.max_framerate, c.fps);
    EXPECT_EQ(enc.scale_resolution_down_by, c.scale);
    EXPECT_EQ(peers[0]->encodings.at(2).degradation_preference, 2);  // detail keeps the resolution
    EXPECT_EQ(media.events.back(), (ShareMediaEvent{ShareMediaEvent::FrameRate{static_cast<std::uint64_t>(c.fps)}}));
    EXPECT_TRUE(media.reapply_due);
    EXPECT_EQ(media.reapply_at, 2 * kSecond);
  }
}

// The quality goes nowhere but into each viewer's sender: detail keeps the
// resolution, motion lets the encoder balance; a switch mid-share reaches all.
TEST_F(ScreenMediaTest, TheQualityIsWhatEverySenderGivesUpUnderLoad) {
  add_peers(2);
  share(1280, 720);
  // Going back to Detail at the end shows that the switch works in both directions, while the
  // bitrate for two viewers stays the same.
  for (const auto& [quality, preference] :
       {std::pair{ShareQuality::Detail, 2}, std::pair{ShareQuality::Motion, 3},
        std::pair{ShareQuality::Detail, 2}}) {
    SCOPED_TRACE(preference);
    media.quality = quality;
    // Setting quality changes no sender by itself; this call carries it to them.
    media.apply(ctx, rules);
    for (const auto& peer : peers) {
      const auto& sent = peer->encodings.at(2);
      EXPECT_EQ(sent.degradation_preference, preference);
      EXPECT_EQ(sent.encodings.at(0).max_bitrate, 15'000'000u);
    }
  }
}

TEST_F(ScreenMediaTest, ConnectionsWithoutTheScreenTransceiverAreLeftAlone) {
  add_peers(1, 2);
  share(1280, 720);
  media.apply(ctx, rules);
  EXPECT_TRUE(peers[0]->encodings.empty());
  EXPECT_EQ(media.events.size(), 1u);  // the frame rate only, no failed step
  EXPECT_TRUE(ctx.renegotiated.empty());
}

TEST_F(ScreenMediaTest, RenegotiatesOnlyWhenTheOrderChanges) {
  add_peers(1);
  share(1280, 720);
  media.apply(ctx, rules);
  media.apply(ctx, rules);
  // The second apply() finds the order it remembered in applied_codecs and leaves the connection
  // alone.
  EXPECT_EQ(ctx.renegotiated.size(), 1u);
  media.applied_codecs.clear();  // the peer's connection changed
  media.apply(ctx, rules);
  EXPECT_EQ(ctx.renegotiated.size(), 2u);
}

TEST_F(ScreenMediaTest, WithoutTrackOnlyTheReapplyEnds) {
  add_peers(1);
  // share() is not called, so there is no track, and the pending reapply is set by hand for
  // apply() to clear.
  media.reapply_due = true;
  media.apply(ctx, rules);
  EXPECT_FALSE(media.reapply_due);
  EXPECT_TRUE(media.events.empty());
}

TEST_F(ScreenMediaTest, DetachSwitchesTheTrackOffAndReportsTheStop) {
  add_peers(1);
  share(1280, 720);
  // Keeps the track alive for the check below, because detach() empties media.track.
  auto track = media.track;
  media.request_token = 7;
  media.detach(ctx);
  EXPECT_FALSE(track->enabled());
  EXPECT_FALSE(media.track);
  // The event returns the request token, 7, that was set before the stop.
  EXPECT_EQ(media.events.back(), (ShareMediaEvent{ShareMediaEvent::Stopped{7}}));
}

TEST(ScreenCodecOrderTest, ViewerDecodersDecideTheOrder) {
  // Profile 2 stands first and profile 0 behind VP8, so a sort that confused the two VP9 entries
  // would show.
  const std::vector<CodecCapability> local = {
      {"video/VP9", "profile-id=2", 90000, std::nullopt}, {"video/AV1", std::nullopt, 90000, std::nullopt},
      {"video/VP8", std::nullopt, 90000, std::nullopt},   {"video/VP9", "profile-id=0", 90000, std::nullopt},
      {"video/H264", std::nullopt, 90000, std::nullopt}};
  // The format line is written in brackets, since the MIME type alone cannot tell the two VP9
  // entries apart.
  auto mimes = [](const std::vector<CodecCapability>& list) {
    std::string out;
    for (const auto& c : list) out += c.mime_type + (c.sdp_fmtp_line ? "(" + *c.sdp_fmtp_line + ")" : "") + " ";
    return out;
  };
  proto::Caps vp9_and_av1;
  vp9_and_av1.dec = {proto::VideoCodec::Vp8, proto::VideoCodec::Vp9, proto::VideoCodec::Av1};
  proto::Caps vp8_only;
  vp8_only.dec = {proto::VideoCodec::Vp8};
  // The preferred codecs the viewer decodes come first, and the rest follow in their local order.
  EXPECT_EQ(mimes(screen_codec_order(local, vp9_and_av1, true, 8)),
            "video/VP9(profile-id=0) video/AV1 video/VP8 video/VP9(profile-id=2) video/H264 ");
  EXPECT_EQ(mimes(screen_codec_order(local, vp8_only, true, 8)),
            "video/VP8 video/VP9(profile-id=2) video/AV1 video/VP9(profile-id=0) video/H264 ");
  // A viewer with no known capabilities is treated like one that decodes only VP8.
  EXPECT_EQ(mimes(screen_codec_order(local, std::nullopt, true, 8)), mimes(screen_codec_order(local, vp8_only, true, 8)));
  // Letter case, spaces around the equals sign and other parameters do not matter for the match.
  EXPECT_TRUE(is_vp9_profile0({"video/vp9", "x=1; Profile-ID = 0", 90000, std::nullopt}));
  EXPECT_FALSE(is_vp9_profile0({"video/vp8", std::nullopt, 90000, std::nullopt}));
}

}  // namespace
}  // namespace qev::session::test
