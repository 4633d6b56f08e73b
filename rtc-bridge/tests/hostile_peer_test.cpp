// A second peer in the same process that behaves badly on purpose: what it
// controls must neither crash this process nor grow its memory without bound.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/redact.hpp"

namespace rtc_bridge::test {
namespace {

struct Line {
  std::string text;
  Severity severity;
};

TEST(HostilePeer, HugeChannelLabelIsLoggedCutAndRedacted) {
  std::mutex mu;
  std::vector<Line> lines;
  auto sink = new_log_sink([&](std::string text, Severity s) {
    std::lock_guard lock(mu);
    lines.push_back({std::move(text), s});
  });
  LoopbackPair pair;
  // The label the stack logs at INFO while opening the channel on the other side.
  const std::string label = "candidate:1 1 UDP 2015364095 192.0.2.7 5000 typ host " + std::string(64 * 1024 - 64, 'q');
  auto channel = pair.a->create_data_channel(label, {});
  ASSERT_TRUE(channel.ok());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.b_events->monitor.wait_for([&] { return !pair.b_events->remote_channels.empty(); }));
  EXPECT_EQ(pair.b_events->remote_channels.front()->label().size(), label.size());

  std::lock_guard lock(mu);
  const auto quoting = std::count_if(lines.begin(), lines.end(),
                                     [](const Line& l) { return l.text.find("qqqqqqqq") != std::string::npos; });
  EXPECT_GT(quoting, 0);
  for (const auto& l : lines) {
    EXPECT_LE(l.text.size(), impl::kMaxLogLine + 256);
    EXPECT_EQ(l.text.find("192.0.2.7"), std::string::npos) << l.text.substr(0, 200);
  }
}

}  // namespace
}  // namespace rtc_bridge::test
