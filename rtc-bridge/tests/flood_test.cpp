// Remotes that flood: what they make us keep must stay flat however long they go on.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>

#include "harness.hpp"
#include "media_harness.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::test {
namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Elements inside a connection element, at any depth.
int elements_in(const PeerConnection& pc) {
  int n = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pc.core()->webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    ++n;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return n;
}

std::size_t channel_entries(const PeerConnection& pc) {
  auto core = pc.core();
  // The table is pruned whenever a channel comes; here as if one came now.
  return *impl::run_on_owner<std::size_t>(*core, [core] {
    core->prune_channels();
    return core->channels.size() + core->refused_channels.size();
  });
}

struct Usage {
  int threads, a_elements, b_elements;
  std::size_t a_entries, b_entries;
  long rss;
};

Usage usage(const LoopbackPair& pair) {
  return {thread_count(),           elements_in(*pair.a),     elements_in(*pair.b),
          channel_entries(*pair.a), channel_entries(*pair.b), rss_kib()};
}

// Eight channels a round.
constexpr int kChurnRounds = 200;

TEST(ChannelFlood, ChannelsARemoteOpensAreBoundedAndReleasedWhenClosed) {
  LoopbackPair pair;
  DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  auto a0 = *pair.a->create_data_channel("ctl", init);
  auto b0 = *pair.b->create_data_channel("ctl", init);
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(eventually([&] { return a0->state() == DataChannelState::Open; }));

  // Past the bound the remote's channels are closed, and the application never hears of them.
  std::vector<std::shared_ptr<DataChannel>> opened;
  for (std::size_t i = 0; i < impl::kMaxRemoteChannels + 4; ++i)
    opened.push_back(*pair.a->create_data_channel("extra", {}));
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count_if(
               opened, [](auto& c) { return c->state() == DataChannelState::Closed; }) == 4 &&
           std::ranges::count_if(opened, [](auto& c) {
             return c->state() == DataChannelState::Open;
           }) == static_cast<long>(impl::kMaxRemoteChannels);
  }));
  {
    std::lock_guard lock(pair.b_events->monitor.mutex());
    EXPECT_EQ(pair.b_events->remote_channels.size(), impl::kMaxRemoteChannels);
  }

  // Opened and closed by the thousand, the application closing each channel
  // it hears of: threads, the connection element's children, the channel
  // table and memory stay flat. The stack reuses a closed channel's id at
  // once, and now and then a remote still closing the old channel takes the
  // new one for it, which then hangs on the remote side only: such rounds
  // are counted and left behind.
  int hung = 0;
  auto churn = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const bool done = eventually(
          [&] {
            // Let go outside the lock: a channel's release waits for the thread that reports.
            std::vector<std::shared_ptr<DataChannel>> heard;
            pair.b_events->monitor.update([&] { heard.swap(pair.b_events->remote_channels); });
            for (auto& c : heard) c->close();
            return std::ranges::all_of(
                       opened, [](auto& c) { return c->state() == DataChannelState::Closed; }) &&
                   channel_entries(*pair.b) == 1;
          },
          std::chrono::seconds(2));
      if (!done) ++hung;
      opened.clear();
      for (std::size_t i = 0; i < impl::kMaxRemoteChannels; ++i)
        opened.push_back(*pair.a->create_data_channel("churn", {}));
    }
  };
  churn(20);
  const auto before = usage(pair);
  const int hung_before = hung;
  churn(kChurnRounds);
  const auto after = usage(pair);
  // A hung round keeps at most its eight channels open on the remote side.
  const int slack = 4 + 2 * static_cast<int>(impl::kMaxRemoteChannels) * (hung - hung_before);
  EXPECT_LE(hung - hung_before, kChurnRounds / 20);
  EXPECT_LE(after.threads, before.threads + slack);
  EXPECT_LE(after.b_elements, before.b_elements + slack);
  EXPECT_LE(after.b_entries, before.b_entries + 4);
  // Memory is shown, not checked: the sanitizer's quarantine holds freed
  // memory back, and the stack keeps some 12 KiB a channel of its own.
  std::fprintf(stderr, "%d channels: threads %d -> %d, resident %ld -> %ld KiB\n",
               kChurnRounds * static_cast<int>(impl::kMaxRemoteChannels), before.threads,
               after.threads, before.rss, after.rss);
  // The connection still carries its own channel.
  const std::string text = "still here";
  EXPECT_TRUE(a0->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
}

}  // namespace
}  // namespace rtc_bridge::test
