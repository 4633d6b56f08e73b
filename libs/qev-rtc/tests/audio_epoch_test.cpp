#include <gtest/gtest.h>

#include "qev/rtc/audio_epoch.hpp"

namespace qev::rtc {
namespace {

TEST(EpochSignal, AdvancingCountsChangesAndEndsEpochs) {
  auto signal = std::make_shared<EpochSignal>();
  const auto epoch = AudioEpoch::of(signal);
  EXPECT_TRUE(epoch.valid());
  signal->advance();
  EXPECT_EQ(signal->version(), std::uint64_t{1} << 32);
  EXPECT_FALSE(epoch.valid());
  const auto next = AudioEpoch::of(signal);
  EXPECT_TRUE(next.valid());
  EXPECT_FALSE(next.same_as(epoch));
  signal->end();
  EXPECT_FALSE(next.valid());
  EXPECT_FALSE(AudioEpoch{}.valid());
}

TEST(EpochSignal, CountsOneChangePerAdvance) {
  auto signal = std::make_shared<EpochSignal>();
  // Drive the upper half to its last counting value through the public operation.
  for (int i = 0; i < 3; ++i) signal->advance();
  EXPECT_EQ(signal->version() >> 32, 3u);
  // A version seen with a change in progress is never valid.
  AudioEpoch mid_change{signal, signal->version() | 1};
  EXPECT_FALSE(mid_change.valid());
}

}  // namespace
}  // namespace qev::rtc
