#include "qev/rtc/types.hpp"

#include <gtest/gtest.h>

#include "qev/rtc/events.hpp"

namespace qev::rtc {
namespace {

TEST(VideoCodecFromMime, Table) {
  struct Case {
    std::string_view mime;
    std::optional<VideoCodec> want;
  };
  const Case cases[] = {
      {"video/VP8", VideoCodec::Vp8}, {"VIDEO/vp9", VideoCodec::Vp9},   {"video/AV1", VideoCodec::Av1},
      {"video/H264", VideoCodec::H264}, {"video/vp8x", std::nullopt},  {"video/H265", std::nullopt},
      {"audio/opus", std::nullopt},     {"video/vp8;x=1", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(video_codec_from_mime(c.mime), c.want) << c.mime;
}

TEST(PreferCodec, StablePartition) {
  const CodecCapability vp9{"video/VP9", std::nullopt, 90000, std::nullopt};
  const CodecCapability vp8a{"video/VP8", std::nullopt, 90000, std::nullopt};
  const CodecCapability h264{"video/H264", "profile-level-id=42e01f", 90000, std::nullopt};
  const CodecCapability vp8b{"video/vp8", "x=1", 90000, std::nullopt};
  const std::vector<CodecCapability> list{vp9, vp8a, h264, vp8b};
  EXPECT_EQ(prefer_codec(list, VideoCodec::Vp8), (std::vector<CodecCapability>{vp8a, vp8b, vp9, h264}));
  EXPECT_EQ(prefer_codec(list, VideoCodec::Av1), list);
}

TEST(StreamIdForKind, StandardTracks) {
  EXPECT_EQ(stream_id_for_kind(kTrackMicrophone), (AddTrackArgs{{"qev"}, MediaKind::Audio, 0}));
  EXPECT_EQ(stream_id_for_kind(kTrackCamera), (AddTrackArgs{{"qev"}, MediaKind::Video, 0}));
  EXPECT_EQ(stream_id_for_kind(kTrackScreen), (AddTrackArgs{{"qev-screen"}, MediaKind::Video, 0}));
}

TEST(StateValues, StackNumbering) {
  EXPECT_EQ(ice_connection_state_from(7), IceConnectionState::Closed);
  EXPECT_EQ(ice_connection_state_from(3), IceConnectionState::Completed);
  EXPECT_EQ(signaling_state_from(5), SignalingState::Closed);
  EXPECT_EQ(peer_connection_state_from(4), PeerConnectionState::Failed);
  EXPECT_EQ(ice_gathering_state_from(2), IceGatheringState::Complete);
  EXPECT_EQ(text(MediaKind::Video), "Video");
  EXPECT_EQ(text(DataChannelState::Closing), "Closing");
}

TEST(StateValuesDeathTest, OutOfRangeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(signaling_state_from(6), "unknown SignalingState");
  EXPECT_DEATH(ice_connection_state_from(8), "unknown IceConnectionState");
  EXPECT_DEATH(peer_connection_state_from(6), "unknown PeerConnectionState");
  EXPECT_DEATH(ice_gathering_state_from(3), "unknown IceGatheringState");
}

TEST(RtcPeerEvent, VariantIndexIsFixed) {
  EXPECT_EQ(RtcPeerEvent(SignalingChanged{}).index(), 0u);
  EXPECT_EQ(RtcPeerEvent(NegotiationNeeded{}).index(), 5u);
  EXPECT_EQ(RtcPeerEvent(SelectedPairChanged{}).index(), 6u);
  EXPECT_EQ(RtcPeerEvent(ChannelLowWater{}).index(), 10u);
  EXPECT_EQ(std::variant_size_v<RtcPeerEvent>, 11u);
}

}  // namespace
}  // namespace qev::rtc
