/*
 * Checks what a factory hands out: its ids, shared placeholder tracks, codec capabilities and
 * audio tracks, together with the environment gate on real audio devices. Two groups without a
 * factory follow: trimming the line end of stack log text, and turning an IceConfig into the
 * stack's configuration. The factory tests share a fixture whose io_context is not run, so they
 * check just what the calls return directly.
 */
#include "qev/rtc_native/factory.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>

namespace qev::rtc::native {
namespace {

struct FactoryFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<NativeRtcFactory> factory = NativeRtcFactory::create_for_tests(io.get_executor(), {{"127.0.0.1"}});
};

TEST_F(FactoryFixture, ConsecutiveIds) {
  // The fixture made its factory just before this one. Another factory created between the two
  // would break the + 1.
  auto second = NativeRtcFactory::create_for_tests(io.get_executor(), {{"127.0.0.1"}});
  EXPECT_EQ(second->id(), factory->id() + 1);
}

TEST_F(FactoryFixture, PlaceholderTracksAreMadeUpToTheIndexAndShared) {
  // Asking for index 2 first makes the lower ones on the way. The later requests for 1 and 0 must
  // still find tracks with their own ids.
  auto third = factory->placeholder_track(true, 2);
  EXPECT_EQ(third->id(), "qev-placeholder-video-2");
  EXPECT_EQ(third->kind(), 1);
  EXPECT_TRUE(third->idle());
  EXPECT_EQ(third->factory_id(), factory->id());
  auto second = factory->placeholder_track(true, 1);
  EXPECT_EQ(second->id(), "qev-placeholder-video-1");
  // Compares pointers: a repeated request returns the same track, not an equal new one.
  EXPECT_EQ(factory->placeholder_track(true, 2), third);
  EXPECT_EQ(factory->placeholder_track(true, 0)->id(), "qev-placeholder-video-0");
  auto audio = factory->placeholder_track(false, 0);
  EXPECT_EQ(audio->id(), "qev-placeholder-audio-0");
  EXPECT_EQ(audio->kind(), 0);
  EXPECT_EQ(audio->debug_text(), "LocalTrack { id: \"qev-placeholder-audio-0\", kind: Audio, idle: false }");
  EXPECT_EQ(third->debug_text(), "LocalTrack { id: \"qev-placeholder-video-2\", kind: Video, idle: true }");
}

TEST_F(FactoryFixture, SenderCapabilitiesOnlyOfInstalledCodecs) {
  const auto video = factory->sender_capabilities(MediaKind::Video);
  ASSERT_FALSE(video.empty());
  bool vp8 = false;
  for (const auto& c : video) {
    EXPECT_TRUE(video_codec_from_mime(c.mime_type).has_value()) << c.mime_type;
    EXPECT_NE(video_codec_from_mime(c.mime_type), VideoCodec::Av1) << "no AV1 payloader on this stack";
    // RTP video formats use a 90 kHz timestamp clock, whatever the frame rate.
    EXPECT_EQ(c.clock_rate, 90000u) << c.mime_type;
    vp8 = vp8 || video_codec_from_mime(c.mime_type) == VideoCodec::Vp8;
  }
  EXPECT_TRUE(vp8);
  const auto audio = factory->sender_capabilities(MediaKind::Audio);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front().mime_type, "audio/opus");
  EXPECT_EQ(audio.front().clock_rate, 48000u);
  // Opus is announced in SDP as 48000 Hz with two channels even when the sound sent is mono, so
  // this does not conflict with a mono source.
  EXPECT_EQ(audio.front().channels, 2);
}

TEST_F(FactoryFixture, AudioTrackAndDeviceGate) {
  auto pair = factory->create_audio_track("mic");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->track->id(), "mic");
  EXPECT_EQ(pair->track->kind(), 0);
  EXPECT_TRUE(pair->track->enabled());
  EXPECT_TRUE(pair->track->set_enabled(false));
  EXPECT_FALSE(pair->track->enabled());
  EXPECT_EQ(pair->source->debug_text(), "AudioSource { pumped: 0 }");

  // Set just around the call, which reads the variable when it runs.
  setenv("QEV_NO_REAL_DEVICES", "1", 1);
  auto device = factory->create_device_audio_source("mic");
  // Cleared before the assertion, because a failed ASSERT returns from the test at once and would
  // leave the variable set for the tests after it.
  unsetenv("QEV_NO_REAL_DEVICES");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().display(), "invalid state: real audio devices are forbidden");
}

}  // namespace
}  // namespace qev::rtc::native

#include "qev/rtc_native/stack_log.hpp"

namespace qev::rtc::native {
namespace {

// Removes one line end, either "\n" or "\r\n". So "a\n\n" keeps its first newline, and a "\r" with
// no newline after it stays.
TEST(StackLog, LineEnds) {
  EXPECT_EQ(stack_line_text("a\r\n"), "a");
  EXPECT_EQ(stack_line_text("a\n\n"), "a\n");
  EXPECT_EQ(stack_line_text("a\r"), "a\r");
  EXPECT_EQ(stack_line_text("a"), "a");
  EXPECT_EQ(stack_line_text("\n"), "");
}

}  // namespace
}  // namespace qev::rtc::native

#include "qev/rtc_native/configuration.hpp"

namespace qev::rtc::native {
namespace {

TEST(RtcConfiguration, FromIceConfig) {
  // The STUN addresses share one server entry without credentials, and the TURN server gets an
  // entry of its own with them, in that order. The final true forces relaying.
  const IceConfig config{{"stun:a.test", "stuns:b.test"}, TurnServer{"turns:relay.test:5349", "user", "secret"}, true};
  const auto out = to_rtc_configuration(config);
  ASSERT_EQ(out.ice_servers.size(), 2u);
  EXPECT_EQ(out.ice_servers[0].urls, (std::vector<std::string>{"stun:a.test", "stuns:b.test"}));
  EXPECT_EQ(out.ice_servers[0].username, "");
  EXPECT_EQ(out.ice_servers[0].password, "");
  EXPECT_EQ(out.ice_servers[1].urls, (std::vector<std::string>{"turns:relay.test:5349"}));
  EXPECT_EQ(out.ice_servers[1].username, "user");
  EXPECT_EQ(out.ice_servers[1].password, "secret");
  EXPECT_EQ(out.ice_transport_type, rtc_bridge::IceTransportsType::Relay);
  EXPECT_EQ(out.continual_gathering_policy, rtc_bridge::ContinualGatheringPolicy::GatherContinually);
  EXPECT_FALSE(out.extra_option);

  // Passing false asks for a stage without relay, but a configuration that forces it wins.
  const auto direct = to_rtc_configuration(IceConfig::for_stage(config, false));
  EXPECT_EQ(direct.ice_transport_type, rtc_bridge::IceTransportsType::Relay);  // forced relay stays forced
  // A default configuration yields no servers and leaves all transport types allowed.
  const auto plain = to_rtc_configuration(IceConfig{});
  EXPECT_TRUE(plain.ice_servers.empty());
  EXPECT_EQ(plain.ice_transport_type, rtc_bridge::IceTransportsType::All);
}

}  // namespace
}  // namespace qev::rtc::native
