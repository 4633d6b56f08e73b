/*
 * Checks microphone capture from block handling up to a live stream. The first tests need no audio
 * device: they cover endpoint ids, MonoPush, which turns interleaved blocks into mono pieces for a
 * sink, and the forwarder, which copies samples into a queue. The last two drive a source from
 * make_worker_microphone, first with FixedEnv deciding whether devices are allowed, then on a sink
 * monitor. Order matters there: set_device must succeed before start, and after stop a new choice
 * is needed. A block whose rate is NaN tells the sink that the input was unusable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pulse_fixture.hpp"
#include "qev/media/worker_microphone.hpp"

namespace qev::media {
namespace {

namespace cc = capture_code;

// Gives the same answer for whatever name is looked up, so one value switches a whole test; left
// empty, all names read as unset.
class FixedEnv final : public EnvSource {
 public:
  std::optional<std::string> value;
  std::optional<std::string> lookup(std::string_view) const override { return value; }
};

TEST(WorkerMicrophone, DeviceIdentifiers) {
  EXPECT_TRUE(valid_endpoint_id(std::string(1024, 'a')));
  for (const std::string& bad : {std::string(1025, 'a'), std::string(), std::string("a\tb"),
                                 std::string("a\x7f"), std::string("a\xc2\x85")})
    EXPECT_FALSE(valid_endpoint_id(bad));
  EXPECT_TRUE(valid_endpoint_id("Mikrofon \xc3\xa4"));
}

TEST(WorkerMicrophone, MonoPushPicksTheLoudestChannel) {
  std::vector<std::pair<std::vector<float>, double>> got;
  MonoPush push(std::make_shared<const std::function<void(std::span<const float>, double)>>(
      [&](std::span<const float> s, double rate) {
        got.push_back({{s.begin(), s.end()}, rate});
      }));
  const float stereo[] = {0.1f, 0.5f, -0.1f, -0.5f};
  push.push(stereo, 2, 48000);
  ASSERT_EQ(got.size(), 1u);
  // The frames are (0.1, 0.5) and (-0.1, -0.5). The second channel is louder, and its samples come
  // out unmixed and with their signs.
  EXPECT_EQ(got[0].first, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(got[0].second, 48000.0);
  // Five unusable blocks follow: a NaN sample, nine channels, a rate of 7999, three samples for
  // two channels, and no samples. Each still reaches the sink as one sample with a NaN rate, which
  // makes 1 + 5 = 6 calls.
  const float nan_block[] = {0.1f, NAN};
  push.push(nan_block, 1, 48000);
  push.push(stereo, 9, 48000);
  push.push(stereo, 1, 7999);
  const float odd[] = {0.1f, 0.2f, 0.3f};
  push.push(odd, 2, 48000);
  push.push({}, 1, 48000);
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first.size(), 1u);
    EXPECT_TRUE(std::isnan(got[i].second));
  }
}

TEST(WorkerMicrophone, MonoPushSplitsLongBlocks) {
  std::vector<std::vector<float>> got;
  MonoPush push(std::make_shared<const std::function<void(std::span<const float>, double)>>(
      [&](std::span<const float> s, double rate) {
        EXPECT_EQ(rate, 44100.0);
        got.emplace_back(s.begin(), s.end());
      }));
  // 9000 stereo frames: the left channel is louder in the first 4096, the
  // right one after them.
  std::vector<float> block(2 * 9000);
  for (std::size_t f = 0; f < 9000; ++f) {
    block[2 * f] = f < 4096 ? 0.5f : 0.1f;
    block[2 * f + 1] = f < 4096 ? 0.1f : -0.5f;
  }
  push.push(block, 2, 44100);
  ASSERT_EQ(got.size(), 3u);
  // 9000 frames leave as 4096 + 4096 + 808. The channel is chosen anew for each piece, so the
  // second piece already follows the right channel.
  EXPECT_EQ(got[0], std::vector<float>(4096, 0.5f));
  EXPECT_EQ(got[1], std::vector<float>(4096, -0.5f));
  EXPECT_EQ(got[2], std::vector<float>(808, -0.5f));
}

TEST(WorkerMicrophone, TheForwarderCopiesUntilTheRecordingLetsGo) {
  auto [tx, rx] = async::make_queue<MicrophoneBlock>();
  auto forward = microphone_forwarder(tx);
  // Drops the test's own handle. The pushes below still arrive, so the forwarder must hold the
  // queue by itself.
  tx.reset();
  std::vector<float> block{0.25f, -0.5f};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(forward(block));
  block[0] = 0.0f;  // the caller reuses its buffer
  EXPECT_TRUE(forward(block));
  auto first = rx.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, (std::vector<float>{0.25f, -0.5f}));
  EXPECT_GE(first->at, before);
  auto second = rx.try_pop();
  ASSERT_TRUE(second);
  EXPECT_LE(first->at, second->at);
  // The recording drops its end: blocks are still taken, none sent.
  { auto gone = std::move(rx); }
  EXPECT_TRUE(forward(block));
}

TEST(WorkerMicrophone, RulesWithoutADevice) {
  FixedEnv off;
  off.value = "1";
  auto gated = make_worker_microphone(off);
  EXPECT_EQ(gated->set_device(std::nullopt), cc::kDevicesOff);
  EXPECT_EQ(
      gated->start(std::make_shared<const std::function<void(std::span<const float>, double)>>()),
      cc::kDevicesOff);

  FixedEnv on;
  auto source = make_worker_microphone(on);
  auto sink = std::make_shared<const std::function<void(std::span<const float>, double)>>(
      [](std::span<const float>, double) {});
  EXPECT_EQ(source->start(sink), cc::kNotReady);  // no device chosen
  // A refused id does not count as a choice, so the next start still answers kNotReady.
  EXPECT_EQ(source->set_device(std::string("a\tb")), cc::kInvalidDevice);
  EXPECT_EQ(source->start(sink), cc::kNotReady);
  EXPECT_EQ(source->stop(), cc::kOk);
}

using PulseMicrophone = PulseEndpoints;

TEST_F(PulseMicrophone, CapturesTheToneFromASinkMonitor) {
  setenv("TAVRO_ALLOW_HARDWARE", "1", 1);
  setenv("TAVRO_ALLOW_SYSTEM_EFFECTS", "1", 1);
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t samples = 0;
    double energy = 0.0;
    int crossings = 0;
    float last = 0.0f;
    double rate = 0.0;
  };
  auto got = std::make_shared<Got>();
  auto sink = std::make_shared<const std::function<void(std::span<const float>, double)>>(
      [got](std::span<const float> s, double rate) {
        std::lock_guard lock(got->mu);
        // Error marks carry no audio. Letting one through would store NaN as the rate and spoil
        // the wait condition.
        if (std::isnan(rate)) return;
        got->rate = rate;
        for (float v : s) {
          got->energy += double(v) * v;
          // The last sample is kept across calls, so a crossing that falls between two blocks is
          // counted too.
          if ((v >= 0) != (got->last >= 0)) ++got->crossings;
          got->last = v;
        }
        got->samples += s.size();
        got->cv.notify_all();
      });
  FixedEnv env;
  auto source = make_worker_microphone(env);
  ASSERT_EQ(source->set_device(std::string("qev_spk.monitor")), cc::kOk);
  ASSERT_EQ(source->start(sink), cc::kOk);
  EXPECT_EQ(source->start(sink), cc::kNotReady);  // the first capture keeps running
  {
    std::unique_lock lock(got->mu);
    // Waits for one second of audio, for example 48000 samples at 48000. The rate check is needed
    // because at the start both numbers are 0 and 0 >= 0 would end the wait at once.
    ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return got->rate > 0 && got->samples >= got->rate; }));
    // One second of a 440 Hz tone crosses zero about 880 times.
    const double seconds = double(got->samples) / got->rate;
    EXPECT_NEAR(got->crossings / seconds, 880.0, 80.0);
    // A mean square above 0.01 means an RMS above 0.1, which noise near silence does not reach.
    // The lock ends with this block, so a callback waiting for it can finish before stop is
    // called.
    EXPECT_GT(got->energy / double(got->samples), 0.01);
  }
  EXPECT_EQ(source->stop(), cc::kOk);
  EXPECT_EQ(source->start(sink), cc::kNotReady);  // a start needs a new device choice
}

}  // namespace
}  // namespace qev::media
