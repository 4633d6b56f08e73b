// The announced decoders and the screen codec order for one receiving peer.
#include "engine_support.hpp"
#include "qev/engine/hello.hpp"

namespace qev::engine::testing {
namespace {

using proto::VideoCodec;

// Without a second argument the format line is absent, which is not the same as an empty one.
rtc::CodecCapability cap(std::string mime, std::optional<std::string> fmtp = std::nullopt) {
  rtc::CodecCapability c;
  c.mime_type = std::move(mime);
  c.sdp_fmtp_line = std::move(fmtp);
  return c;
}

// Deliberately unsorted, with VP9 profile 2 ahead of profile 0, so that a reordering and the
// choice of the right VP9 entry both show.
std::vector<rtc::CodecCapability> factory_caps() {
  return {cap("video/H264"), cap("video/VP9", "profile-id=2"), cap("video/AV1"), cap("video/rtx"),
          cap("video/VP9", "profile-id=0"), cap("video/VP8")};
}

// Adds the format line to the name, since the two VP9 entries could not be told apart otherwise.
std::vector<std::string> order(const std::vector<rtc::CodecCapability>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.mime_type + (c.sdp_fmtp_line ? "/" + *c.sdp_fmtp_line : ""));
  return out;
}

TEST(Hello, AnnouncesTheFactoryDecodersOnceAndNoneInAContactChat) {
  FakeFactory factory;
  factory.video_caps = {cap("video/VP8"), cap("video/VP9", "profile-id=0"), cap("video/VP9", "profile-id=2"),
                        cap("video/red"), cap("video/AV1"), cap("video/H264")};
  SessionConfig config;
  config.app_version = "0.19.2";
  auto h = local_capabilities(factory, config);
  EXPECT_EQ(h.app, "qev");
  // Two VP9 profiles give one entry, video/red gives none, and the order of first appearance
  // stays.
  EXPECT_EQ(h.caps.dec, (std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::Vp9, VideoCodec::Av1, VideoCodec::H264}));
  ASSERT_TRUE(h.caps.hwEnc);
  EXPECT_TRUE(h.caps.hwEnc->empty());
  EXPECT_GE(h.caps.cores, 1u);
  EXPECT_TRUE(h.caps.control && h.caps.controlHeldSyncV1);
  // A contact chat announces no decoders and no control, but still its file limit.
  config.contact_chat = true;
  h = local_capabilities(factory, config);
  EXPECT_TRUE(h.caps.dec.empty());
  EXPECT_FALSE(h.caps.control || h.caps.controlHeldSyncV1);
  EXPECT_EQ(h.caps.maxFile, config.max_file_bytes);
}

TEST(ScreenCodecs, Vp9ProfileZeroOnlyForAnAbsentOrZeroProfile) {
  EXPECT_TRUE(is_vp9_profile0(cap("video/VP9")));
  // Names are compared without regard to case or blanks, while the value must be exactly "0": "00"
  // is refused below.
  EXPECT_TRUE(is_vp9_profile0(cap("video/vp9", " Profile-ID = 0 ;max-fr=30")));
  EXPECT_TRUE(is_vp9_profile0(cap("video/VP9", "max-fr=30;junk")));
  EXPECT_FALSE(is_vp9_profile0(cap("video/VP9", "profile-id=2")));
  EXPECT_FALSE(is_vp9_profile0(cap("video/VP9", "profile-id=00")));
  EXPECT_FALSE(is_vp9_profile0(cap("video/VP8")));
}

TEST(ScreenCodecs, OrderFollowsThePeersDecodersViewersAndProcessors) {
  struct Case {
    // No value means the peer's decoders are unknown, and the factory order is then kept as it is.
    std::optional<std::vector<VideoCodec>> dec;
    bool all_av1;
    // AV1 moves forward only if the peer decodes it, all_av1 is set and there are enough
    // processors: 8 suffice here, 6 do not.
    unsigned cores;
    // Preferred codecs move to the front, VP9 profile 0 before AV1. The others follow in factory
    // order and none is left out.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, 16,
       {"video/VP8", "video/H264", "video/VP9/profile-id=2", "video/AV1", "video/rtx", "video/VP9/profile-id=0"}},
      {std::vector{VideoCodec::Vp8, VideoCodec::Vp9, VideoCodec::Av1}, true, 8,
       {"video/VP9/profile-id=0", "video/AV1", "video/VP8", "video/H264", "video/VP9/profile-id=2", "video/rtx"}},
      {std::vector{VideoCodec::Vp8, VideoCodec::Av1}, true, 8,
       {"video/AV1", "video/VP8", "video/H264", "video/VP9/profile-id=2", "video/rtx", "video/VP9/profile-id=0"}},
      {std::vector{VideoCodec::Vp8, VideoCodec::Av1}, true, 6,
       {"video/VP8", "video/H264", "video/VP9/profile-id=2", "video/AV1", "video/rtx", "video/VP9/profile-id=0"}},
      {std::vector{VideoCodec::Vp8, VideoCodec::Av1}, false, 16,
       {"video/VP8", "video/H264", "video/VP9/profile-id=2", "video/AV1", "video/rtx", "video/VP9/profile-id=0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(order(screen_codec_preferences(factory_caps(), c.dec, c.all_av1, c.cores)), c.want) << i;
  }
}

}  // namespace
}  // namespace qev::engine::testing
