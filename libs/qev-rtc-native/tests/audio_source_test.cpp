/*
 * Checks how audio frames travel from push() through a queue and a pump to a chunk target, with no
 * audio stack behind it. A fake target keeps each accepted chunk's completion until the test
 * releases it, and the pump advances when the test polls the io_context, so every step happens on
 * the test's own thread. The last two tests cover the device source, which refuses frames, and the
 * environment variable that forbids real devices.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "audio_pump.hpp"
#include "qev/rtc_native/audio.hpp"

namespace qev::rtc::native {
namespace {

// A chunk target whose completions the test releases by hand.
class HeldTarget final : public impl::ChunkTarget {
 public:
  // The size is recorded before the refusal is decided, so offered also lists a refused chunk. A
  // refused chunk leaves no completion behind.
  bool offer(std::span<const std::int16_t> samples, std::uint32_t, std::uint16_t, void* context,
             rtc_bridge::AudioCompletion done) override {
    std::lock_guard lock(mu);
    offered.push_back(samples.size());
    if (refuse) return false;
    pending.emplace_back(context, done);
    return true;
  }
  // Completes the oldest pending chunk; false when none waits.
  bool release_one() {
    // The completion is copied out and called after the lock is gone. It may lead to another
    // offer(), which takes the same non-recursive mutex.
    std::pair<void*, rtc_bridge::AudioCompletion> p;
    {
      std::lock_guard lock(mu);
      if (pending.empty()) return false;
      p = pending.front();
      pending.erase(pending.begin());
    }
    p.second(p.first);
    return true;
  }
  std::mutex mu;
  std::vector<std::size_t> offered;
  std::vector<std::pair<void*, rtc_bridge::AudioCompletion>> pending;
  bool refuse = false;
};

// The defaults give the one format the source accepts, so a test names a rate or channel count
// just to be refused.
AudioFrame frame(std::size_t samples, std::uint32_t rate = 48000, std::uint16_t channels = 1) {
  return {std::make_shared<std::vector<std::int16_t>>(samples, std::int16_t{7}), rate, channels};
}

struct PumpFixture : ::testing::Test {
  // Declared first and so destroyed last: the source and target go while their executor still
  // exists.
  boost::asio::io_context io;
  std::shared_ptr<HeldTarget> target = std::make_shared<HeldTarget>();
  std::shared_ptr<AudioSource> source = AudioSource::create_with(io.get_executor(), target);

  // Runs the executor, releasing every chunk as it comes, until idle.
  void drain() {
    // Each pass lets the pump offer what it can, then completes one chunk, which may allow the
    // next. The loop ends when a poll leaves nothing pending.
    do io.poll();
    while (target->release_one());
    io.poll();
  }
};

TEST_F(PumpFixture, RefusesOtherFormatsWithoutCounting) {
  // One frame has the wrong rate, the other the wrong channel count, so each condition is shown to
  // refuse by itself.
  for (auto f : {frame(480, 44100), frame(960, 48000, 2)}) {
    auto r = source->push(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid argument: the audio source takes 48000 Hz mono");
  }
  drain();
  EXPECT_EQ(source->pumped(), 0u);
  EXPECT_TRUE(target->offered.empty());
}

TEST_F(PumpFixture, QueueHoldsSixtyFourFramesThenRefusesTheNewest) {
  // Nothing polls the executor during this loop, so the pump takes no frame out and the 65th push
  // meets a full queue.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(source->push(frame(480)).ok()) << i;
  auto refused = source->push(frame(480));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), RtcErrorKind::Engine);
  EXPECT_EQ(refused.error().engine_detail(), "the audio queue is full, the frame was dropped");
  drain();
  EXPECT_EQ(source->pumped(), 64u);
  EXPECT_EQ(target->offered.size(), 64u);
  EXPECT_TRUE(source->push(frame(480)).ok());  // room again
}

TEST_F(PumpFixture, LargeFrameGoesInChunksEachAfterThePreviousWasTaken) {
  // 10000 samples split as 4800 + 4800 + 400, and an exact multiple leaves no empty chunk at the
  // end.
  EXPECT_EQ(chunk_lengths(10000), (std::vector<std::size_t>{4800, 4800, 400}));
  EXPECT_EQ(chunk_lengths(4800), (std::vector<std::size_t>{4800}));
  EXPECT_TRUE(chunk_lengths(0).empty());

  ASSERT_TRUE(source->push(frame(10000)).ok());
  io.poll();
  EXPECT_EQ(target->offered, (std::vector<std::size_t>{4800}));  // the next waits for the completion
  ASSERT_TRUE(target->release_one());
  io.poll();
  EXPECT_EQ(target->offered, (std::vector<std::size_t>{4800, 4800}));
  // One chunk is complete and the second is still held, so the frame does not count yet. It counts
  // once, after its last chunk.
  EXPECT_EQ(source->pumped(), 0u);
  drain();
  EXPECT_EQ(target->offered, (std::vector<std::size_t>{4800, 4800, 400}));
  EXPECT_EQ(source->pumped(), 1u);
}

TEST_F(PumpFixture, EmptyFrameCountsWithoutReachingTheStack) {
  ASSERT_TRUE(source->push(frame(0)).ok());
  drain();
  EXPECT_EQ(source->pumped(), 1u);
  EXPECT_TRUE(target->offered.empty());
}

TEST_F(PumpFixture, RefusedChunkEndsThePumpAndLaterPushesAreClosed) {
  target->refuse = true;
  // The push succeeds because it just queues the frame. The refusal comes to light when drain()
  // runs the pump.
  ASSERT_TRUE(source->push(frame(480)).ok());
  drain();
  auto r = source->push(frame(480));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RtcErrorKind::Closed);
}

TEST_F(PumpFixture, DroppedSourceHandsOverWhatIsQueued) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source->push(frame(480)).ok());
  source.reset();
  drain();
  EXPECT_EQ(target->offered.size(), 3u);
  EXPECT_EQ(io.poll(), 0u);  // the pump has ended
}

TEST(DeviceAudioSource, RefusesEveryFrame) {
  DeviceAudioSource device;
  // The second frame has another format yet gets the same message, so the refusal does not depend
  // on the format.
  for (auto f : {frame(480), frame(10, 8000, 2)}) {
    auto r = device.push(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid state: the platform microphone owns this source");
  }
  EXPECT_EQ(device.debug_text(), "DeviceAudioSource");
}

// Surrounding white space, Unicode spaces included, and letter case are ignored, so " no " and
// "OFF" allow devices. Inner space counts, so "0 0" forbids them, as does an unlisted word such as
// "disabled". A value that is not valid UTF-8 allows them.
TEST(RealDeviceGate, ValueTable) {
  struct Case {
    const char* value;  // null: unset
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {" \t ", true},
      {"0", true},
      {" no ", true},
      {"OFF", true},
      {"\u3000False\u00a0", true},
      {"1", false},
      {"true", false},
      {"yes", false},
      {"disabled", false},
      {"yes\xff", true},
      {"0 0", false},
  };
  for (const Case& c : cases) {
    if (c.value) setenv("QEV_NO_REAL_DEVICES", c.value, 1);
    else unsetenv("QEV_NO_REAL_DEVICES");
    auto r = real_devices_allowed();
    EXPECT_EQ(r.ok(), c.allowed) << (c.value ? c.value : "(unset)");
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "invalid state: real audio devices are forbidden");
    }
  }
  // The environment belongs to the whole process, so the last table value must not reach later
  // tests.
  unsetenv("QEV_NO_REAL_DEVICES");
}

}  // namespace
}  // namespace qev::rtc::native
