// What the RTP session's threads queue for the estimator stays bounded
// whatever a peer's feedback floods it with.
#include <gtest/gtest.h>

#include "bwe/rate_adapter.hpp"

namespace rtc_bridge::impl {
namespace {

TEST(FeedbackInbox, KeepsTheNewestFeedbackWithinItsBound) {
  FeedbackInbox inbox;
  // A peer reporting far more packets than we sent, faster than they are taken.
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<bwe::PacketResult> packets(
        1000, bwe::PacketResult{batch, batch + 10, 1200, std::nullopt});
    inbox.push(std::move(packets));
  }
  for (int i = 0; i < 1000; ++i) inbox.push_remb(i);
  std::vector<std::int64_t> rembs;
  const auto batches = inbox.take(rembs);
  std::size_t kept = 0;
  for (const auto& b : batches) kept += b.size();
  EXPECT_LE(kept, FeedbackInbox::kMaxPackets);
  EXPECT_EQ(inbox.dropped(), 100'000u - kept);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().front().send_us, 99);  // the oldest went first
  ASSERT_EQ(rembs.size(), 16u);
  EXPECT_EQ(rembs.back(), 999);
  // Taken means gone.
  EXPECT_TRUE(inbox.take(rembs).empty());
  EXPECT_TRUE(rembs.empty());
}

}  // namespace
}  // namespace rtc_bridge::impl
