// The synthetic device and the audio device proxy, with a recording stand-in
// for the platform device; the microphone's block stamps.
#include <gtest/gtest.h>

#include <map>

#include "audio_device/adm_proxy.hpp"
#include "audio_device/mic_blocks.hpp"
#include "qev/log/capture.hpp"
#include "rtc_bridge/audio_device.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge {
namespace {

using impl::AdmProxy;
using impl::AudioDeviceModule;

struct CountingTransport : impl::AudioTransport {
  std::int32_t RecordedDataIsAvailable(const void*, std::size_t, std::size_t, std::size_t, std::uint32_t) override {
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t frames, std::size_t bytes, std::size_t channels, std::uint32_t rate, void*,
                                std::size_t& out, std::int64_t* elapsed, std::int64_t* ntp) override {
    ++pulls;
    last = {frames, bytes, channels, rate};
    out = frames;
    EXPECT_EQ(*elapsed, -1);
    EXPECT_EQ(*ntp, -1);
    return 0;
  }
  int pulls = 0;
  std::array<std::size_t, 4> last{};
};

TEST(SyntheticDevice, PullsOneBlockPerTickOnlyWhilePlaying) {
  impl::SyntheticAudioDevice device;
  CountingTransport transport;
  device.RegisterAudioCallback(&transport);
  EXPECT_EQ(device.Terminate(), 0);  // without Init: nothing to do
  device.StartPlayout();             // before Init: the flag only
  EXPECT_TRUE(device.Playing());
  device.tick();
  EXPECT_EQ(transport.pulls, 1);
  EXPECT_EQ(transport.last, (std::array<std::size_t, 4>{480, 4, 2, 48000}));
  device.StopPlayout();
  device.tick();
  EXPECT_EQ(transport.pulls, 1);
  EXPECT_EQ(device.Init(), 0);
  EXPECT_EQ(device.Init(), 0);
  EXPECT_TRUE(device.Initialized());
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_FALSE(device.Initialized());
  EXPECT_FALSE(device.PlayoutIsInitialized());
  EXPECT_FALSE(device.Recording());
  bool stereo = false;
  device.StereoPlayoutIsAvailable(&stereo);
  EXPECT_TRUE(stereo);
}

// Records what reaches the platform device.
struct FakePlatform : AudioDeviceModule {
  std::int32_t Init() override { return init_result; }
  bool Initialized() const override { return true; }
  std::int16_t PlayoutDevices() override { return 2; }
  std::int32_t PlayoutDeviceName(std::uint16_t i, char* name, char* guid) override {
    std::snprintf(name, 128, "Speaker %u", i);
    std::snprintf(guid, 128, "sink-%u", i);
    return 0;
  }
  std::int32_t SetPlayoutDevice(std::uint16_t i) override {
    calls.push_back("SetPlayoutDevice " + std::to_string(i));
    return 0;
  }
  std::int32_t InitPlayout() override {
    calls.push_back("InitPlayout");
    return 0;
  }
  std::int32_t StartPlayout() override {
    calls.push_back("StartPlayout");
    playing = true;
    return 0;
  }
  std::int32_t StopPlayout() override {
    calls.push_back("StopPlayout");
    playing = false;
    return 0;
  }
  bool Playing() const override { return playing; }
  std::int32_t StartRecording() override {
    calls.push_back("StartRecording");
    recording = true;
    return 0;
  }
  std::int32_t StopRecording() override {
    calls.push_back("StopRecording");
    recording = false;
    return 0;
  }
  bool Recording() const override { return recording; }
  std::int32_t EnableBuiltInAEC(bool) override {
    calls.push_back("EnableBuiltInAEC");
    return 0;
  }
  std::int32_t init_result = 0;
  bool playing = false, recording = false;
  std::vector<std::string> calls;
};

struct ProxyFixture : ::testing::Test {
  impl::LoopThread worker{"worker_thread"};
  std::vector<std::shared_ptr<FakePlatform>> made;
  int init_result = 0;
  std::shared_ptr<AdmProxy> proxy = std::make_shared<AdmProxy>(worker, [this] {
    auto p = std::make_shared<FakePlatform>();
    p->init_result = init_result;
    made.push_back(p);
    return p;
  });
  FakePlatform& platform() { return *made.back(); }
};

TEST_F(ProxyFixture, AnswersAsADeviceWithoutHardwareBeforeAcquisition) {
  int layer = 0;
  proxy->ActiveAudioLayer(&layer);
  EXPECT_EQ(layer, impl::kDummyAudioLayer);
  EXPECT_EQ(proxy->PlayoutDevices(), 0);
  char name[128], guid[128];
  EXPECT_EQ(proxy->PlayoutDeviceName(0, name, guid), -1);
  bool available = false;
  proxy->PlayoutIsAvailable(&available);
  EXPECT_TRUE(available);
  proxy->RecordingIsAvailable(&available);
  EXPECT_FALSE(available);
  EXPECT_EQ(proxy->EnableBuiltInAEC(true), -1);
  // Playout runs on the synthetic device; recording is accepted and does nothing.
  EXPECT_EQ(proxy->StartPlayout(), 0);
  EXPECT_TRUE(proxy->synthetic().Playing());
  EXPECT_EQ(proxy->StartRecording(), 0);
  EXPECT_FALSE(proxy->Recording());
}

TEST_F(ProxyFixture, RecordedSettingsReachTheNewPlatformDevice) {
  EXPECT_EQ(proxy->SetPlayoutDevice(std::uint16_t{3}), 0);
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(platform().calls.front(), "SetPlayoutDevice 3");
  EXPECT_EQ(proxy->PlatformAdmRefCount(), 1);
  EXPECT_EQ(proxy->EnableBuiltInAEC(true), -1);  // never forwarded
  AudioDeviceController controller(nullptr, proxy);
  EXPECT_EQ(controller.playout_devices(), 2);
  EXPECT_EQ(controller.playout_device_name(1), "Speaker 1");
  EXPECT_EQ(controller.playout_device_guid(1), "sink-1");
}

TEST_F(ProxyFixture, RoutingFollowsHoldersAndSwitches) {
  qev::log::Capture capture;
  proxy->StartPlayout();  // playout requested, on the synthetic device
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  // Switch off: playout stays synthetic, the platform is told to stop.
  EXPECT_TRUE(proxy->synthetic().Playing());
  EXPECT_EQ(platform().calls.back(), "StopPlayout");
  proxy->SetPlayoutEnabled(true);
  EXPECT_FALSE(proxy->synthetic().Playing());
  EXPECT_TRUE(platform().playing);
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  proxy->ReleasePlatformAdm();
  EXPECT_TRUE(platform().playing);  // still one holder
  proxy->ReleasePlatformAdm();
  EXPECT_FALSE(platform().playing);
  EXPECT_TRUE(proxy->synthetic().Playing());
  proxy->ReleasePlatformAdm();
  EXPECT_TRUE(capture.contains_message("AdmProxy::ReleasePlatformAdm() called with ref_count=0"));
  EXPECT_EQ(proxy->PlatformAdmRefCount(), 0);
  EXPECT_EQ(made.size(), 1u);  // the platform device stays made
}

TEST_F(ProxyFixture, RecordingNeedsAStartWhileRouted) {
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  EXPECT_EQ(proxy->StartRecording(), 0);  // not routed: not remembered
  proxy->SetRecordingEnabled(true);
  EXPECT_FALSE(proxy->Recording());
  EXPECT_EQ(proxy->StartRecording(), 0);
  EXPECT_TRUE(proxy->Recording());
  proxy->SetRecordingEnabled(false);
  EXPECT_FALSE(platform().recording);
}

TEST_F(ProxyFixture, StopPlayoutAnswersForTheDeviceThatPlayed) {
  EXPECT_EQ(proxy->StopPlayout(), 0);  // nothing played
  proxy->StartPlayout();
  EXPECT_EQ(proxy->StopPlayout(), 0);
  EXPECT_FALSE(proxy->synthetic().Playing());
}

TEST_F(ProxyFixture, AFailedPlatformStartIsRetriedFromScratch) {
  qev::log::Capture capture;
  init_result = 7;
  EXPECT_FALSE(proxy->AcquirePlatformAdm());
  EXPECT_TRUE(capture.contains_message("AdmProxy: Platform ADM Init() failed with error=7"));
  EXPECT_TRUE(capture.contains_message("AdmProxy::AcquirePlatformAdm() - Failed to create Platform ADM"));
  EXPECT_EQ(proxy->PlatformAdmRefCount(), 0);
  EXPECT_FALSE(proxy->IsPlatformAdmActive());
  init_result = 0;
  EXPECT_TRUE(proxy->AcquirePlatformAdm());
  EXPECT_EQ(made.size(), 2u);
  EXPECT_TRUE(proxy->IsPlatformAdmActive());
}

TEST_F(ProxyFixture, CallsAfterTheWorkerStoppedReportFailure) {
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  worker.stop();
  // The operations never ran: failures, not the zero of success.
  EXPECT_EQ(proxy->StartPlayout(), -1);
  EXPECT_EQ(proxy->InitRecording(), -1);
  EXPECT_EQ(proxy->PlayoutDevices(), -1);
  EXPECT_FALSE(proxy->Playing());
  EXPECT_FALSE(proxy->AcquirePlatformAdm());
}

struct Block {
  std::int64_t at;
  bool discont;
  std::int16_t first;
};

// Feeds pieces of (samples, measured stamp in ms), or a hole for 0 samples;
// the samples count on from 0, so a block's first sample says where it began.
std::vector<Block> blocks_of(const std::vector<std::pair<std::size_t, double>>& pieces) {
  impl::MicBlocks blocks(480, 48000);
  std::vector<Block> out;
  std::int16_t next = 0;
  for (const auto& [count, at_ms] : pieces) {
    if (count == 0) {
      blocks.hole();
      continue;
    }
    std::vector<std::int16_t> samples(count);
    for (auto& v : samples) v = next++;
    blocks.add(samples.data(), count, static_cast<std::int64_t>(at_ms * 1e6),
               [&](const std::int16_t* b, std::int64_t at, bool discont) { out.push_back({at, discont, b[0]}); });
  }
  return out;
}

TEST(MicBlocks, WholeBlocksStampedWhereTheirFirstSampleWasRecorded) {
  // Pieces of any size make blocks of 10 ms, stamped 10 ms apart.
  auto got = blocks_of({{7, 1000}, {473, 1000.145833}, {100, 1010}, {860, 1012.083333}});
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(got[i].at), 1e9 + 1e7 * static_cast<double>(i), 1e3) << i;
    EXPECT_EQ(got[i].first, static_cast<std::int16_t>(480 * i)) << i;
    EXPECT_EQ(got[i].discont, i == 0) << i;
  }
  // A reader late by 100 ms gets 100 ms at once; measured right, it is
  // stamped as if it had read in time.
  got = blocks_of({{480, 1000}, {4800, 1010}, {480, 1110}});
  ASSERT_EQ(got.size(), 12u);
  EXPECT_NEAR(static_cast<double>(got.back().at), 1.11e9, 1e3);
  for (const auto& b : got) EXPECT_EQ(b.discont, &b == &got.front());
}

TEST(MicBlocks, JitterIsSmoothedAndABreakStartsAfresh) {
  // Stamps 4 ms off either way: after the first 20 blocks, the stamps stay
  // within a millisecond.
  std::vector<std::pair<std::size_t, double>> jitter;
  for (int i = 0; i < 50; ++i) jitter.push_back({480, 1000 + 10.0 * i + (i % 2 ? 4 : -4)});
  const auto smoothed = blocks_of(jitter);
  ASSERT_EQ(smoothed.size(), 50u);
  for (std::size_t i = 20; i < smoothed.size(); ++i)
    EXPECT_NEAR(static_cast<double>(smoothed[i].at), 1e9 + 1e7 * static_cast<double>(i), 1e6) << i;
  // A server clock that runs 2 ms ahead is followed within 0.1 ms.
  std::vector<std::pair<std::size_t, double>> ahead{{480, 1000}};
  for (int i = 1; i < 80; ++i) ahead.push_back({480, 1002 + 10.0 * i});
  EXPECT_NEAR(static_cast<double>(blocks_of(ahead).back().at), 1.792e9, 1e5);
  // A jump past the slack, or a hole: the part block is dropped and the
  // next block is marked and stamped as measured.
  for (const auto& pieces : {std::vector<std::pair<std::size_t, double>>{{480, 1000}, {240, 1010}, {480, 1031}},
                             std::vector<std::pair<std::size_t, double>>{{480, 1000}, {240, 1010}, {0, 0}, {480, 1015}}}) {
    const auto got = blocks_of(pieces);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].discont);
    EXPECT_EQ(got[1].first, 720);
    EXPECT_NEAR(static_cast<double>(got[1].at), pieces.back().second * 1e6, 1e3);
  }
}

}  // namespace
}  // namespace rtc_bridge
