// Remotes that flood: what they make us keep must stay flat however long they go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>


#include <cstdio>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "media_harness.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtc_bridge/video.hpp"
#include "rtp/ssrc_guard.hpp"
#include "sdp/sdp_check.hpp"

namespace rtc_bridge::test {
namespace {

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

// Elements inside a connection element, at any depth; with `factories`, only
// those made by one of them.
int elements_in(const PeerConnection& pc, std::span<const std::string_view> factories = {}) {
  const auto counted = [factories](GstElement* element) {
    if (factories.empty()) return true;
    GstElementFactory* f = gst_element_get_factory(element);
    return f &&
           std::ranges::find(factories, std::string_view(GST_OBJECT_NAME(f))) != factories.end();
  };
  int n = 0;
  for (const auto& element :
       impl::take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(pc.core()->webrtc))))
    n += counted(element.get());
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

// The SCTP decoder of a connection, or null before it has one.
impl::GPtr<GstElement> sctp_decoder(const PeerConnection& pc) {
  for (auto& element :
       impl::take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(pc.core()->webrtc)))) {
    GstElementFactory* f = gst_element_get_factory(element.get());
    if (f && std::string_view(GST_OBJECT_NAME(f)) == "sctpdec") return std::move(element);
  }
  return {};
}

// The threads of a connection's SCTP decoder: each incoming stream has a
// source pad with its own streaming thread, named after the pad.
std::vector<std::string> decoder_threads(const PeerConnection& pc) {
  const auto decoder = sctp_decoder(pc);
  if (!decoder) return {};
  const std::string prefix = std::string(GST_OBJECT_NAME(decoder.get())) + ":";
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line.starts_with(prefix)) names.push_back(line);
  }
  std::ranges::sort(names);
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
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

// The full lengths (5,000 channels, 20 s of new sources) run with
// QEV_FLOOD_FULL set, under the label "perf"; CI runs a quarter or less.
bool full_length() {
  return std::getenv("QEV_FLOOD_FULL") != nullptr;
}

// Eight channels a round.
const int kChurnRounds = full_length() ? 625 : 75;

// The pair connected with a negotiated channel of its own, open on both sides.
struct CtlChannels {
  std::shared_ptr<DataChannel> a0, b0;
};
std::optional<CtlChannels> connect_with_ctl(LoopbackPair& pair) {
  DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  CtlChannels ctl{*pair.a->create_data_channel("ctl", init),
                  *pair.b->create_data_channel("ctl", init)};
  const auto open = [&] {
    return ctl.a0->state() == DataChannelState::Open && ctl.b0->state() == DataChannelState::Open;
  };
  if (!pair.negotiate() || !pair.wait_connected() || !eventually(open)) return std::nullopt;
  return ctl;
}

TEST(ChannelFlood, ChannelsARemoteOpensAreBoundedAndReleasedWhenClosed) {
  LoopbackPair pair;
  const auto ctl = connect_with_ctl(pair);
  ASSERT_TRUE(ctl);
  auto a0 = ctl->a0;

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
  // table and memory stay flat. Each round waits until both sides took every
  // close, as the stack reuses a closed channel's id at once.
  auto settle = [&] {
    return eventually([&] {
      // Let go outside the lock: a channel's release waits for the thread that reports.
      std::vector<std::shared_ptr<DataChannel>> heard;
      pair.b_events->monitor.update([&] { heard.swap(pair.b_events->remote_channels); });
      for (auto& c : heard) c->close();
      return std::ranges::all_of(opened,
                                 [](auto& c) { return c->state() == DataChannelState::Closed; }) &&
             channel_entries(*pair.b) == 1;
    });
  };
  auto churn = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      ASSERT_TRUE(settle()) << "round " << round;
      opened.clear();
      for (std::size_t i = 0; i < impl::kMaxRemoteChannels; ++i)
        opened.push_back(*pair.a->create_data_channel("churn", {}));
    }
    ASSERT_TRUE(settle());
  };
  churn(20);
  const auto before = usage(pair);
  churn(kChurnRounds);
  const auto after = usage(pair);
  EXPECT_LE(after.threads, before.threads + 4);
  EXPECT_LE(after.b_elements, before.b_elements + 4);
  EXPECT_LE(after.b_entries, before.b_entries);
  // Memory is shown, not checked: the sanitizer's quarantine holds freed
  // memory back, and the stack keeps some 12 KiB a channel of its own.
  std::fprintf(stderr, "%d channels: threads %d -> %d, resident %ld -> %ld KiB\n",
               kChurnRounds * static_cast<int>(impl::kMaxRemoteChannels), before.threads,
               after.threads, before.rss, after.rss);
  // The connection still carries its own channel.
  const std::string text = "still here";
  EXPECT_TRUE(a0->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
}

// The factories of the stack's ends of data channels.
constexpr std::array<std::string_view, 2> kChannelEnds{"appsrc", "appsink"};

const int kPastCapRounds = full_length() ? 125 : 12;

// What a remote opening channels forty at a time, far past the cap, leaves
// behind: the channel ends, at each side, before and after.
struct PastCapFlood {
  int ends_before, ends_after, remote_ends_before, remote_ends_after;
  bool flat;  // our ends and channel table are back where they were
};

// Each round both ends close at once: the remote as soon as a channel is
// open, we (the cap, or the application) as soon as we hear of it. The stack
// reuses a closed channel's id at once: each round waits until all of its
// channels are closing or closed.
PastCapFlood flood_past_the_cap(LoopbackPair& pair, int rounds = kPastCapRounds) {
  PastCapFlood out{elements_in(*pair.b, kChannelEnds), 0, elements_in(*pair.a, kChannelEnds), 0,
                   false};
  std::vector<std::shared_ptr<DataChannel>> opened;
  const auto heard_closed = [&] {
    std::vector<std::shared_ptr<DataChannel>> heard;
    pair.b_events->monitor.update([&] { heard.swap(pair.b_events->remote_channels); });
    for (auto& c : heard) c->close();
  };
  for (int round = 0; round < rounds; ++round) {
    // Refused while too many of the remote's channels are still closing.
    for (int i = 0; i < 40; ++i)
      if (auto c = pair.a->create_data_channel("flood", {}); c.ok()) opened.push_back(*c);
    const bool closing = eventually([&] {
      heard_closed();
      for (auto& c : opened)
        if (c->state() == DataChannelState::Open) c->close();
      return std::ranges::all_of(opened, [](auto& c) {
        return c->state() == DataChannelState::Closed || c->state() == DataChannelState::Closing;
      });
    });
    EXPECT_TRUE(closing) << "round " << round;
    if (!closing) return out;
    opened.clear();
  }
  out.flat = eventually([&] {
    heard_closed();
    return elements_in(*pair.b, kChannelEnds) <= out.ends_before && channel_entries(*pair.b) == 1;
  });
  out.ends_after = elements_in(*pair.b, kChannelEnds);
  out.remote_ends_after = elements_in(*pair.a, kChannelEnds);
  std::fprintf(stderr, "%d channels past the cap: channel ends %d -> %d (remote %d -> %d)\n",
               rounds * 40, out.ends_before, out.ends_after, out.remote_ends_before,
               out.remote_ends_after);
  return out;
}

// Nothing of the channels past the cap stays with us, run after run. The
// stack adds and removes channel ends all the while: a walk of its children
// that stopped when they changed missed the ends of a closed channel, which
// then stayed for good.
TEST(ChannelFlood, ChannelsPastTheCapLeaveNothingBehind) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    LoopbackPair pair;
    const auto ctl = connect_with_ctl(pair);
    ASSERT_TRUE(ctl);
    const auto flood = flood_past_the_cap(pair);
    EXPECT_TRUE(flood.flat) << flood.ends_before << " -> " << flood.ends_after;
    const std::string text = "still here";
    EXPECT_TRUE(
        ctl->a0->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
  }
}

// A remote that stops answering once it opened channels never resets its side
// of their streams: the channels it opened, those we took and closed and those
// past the cap, wait closing. They go after the closing limit all the same.
TEST(ChannelFlood, ChannelsOfARemoteThatStopsAnsweringAreReleased) {
  LoopbackPair pair;
  ASSERT_TRUE(connect_with_ctl(pair));
  const int ends_before = elements_in(*pair.b, kChannelEnds);
  const auto threads_before = decoder_threads(*pair.b);
  // The remote's stack no longer takes anything we send.
  for (auto& element :
       impl::take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(pair.a->core()->webrtc)))) {
    GstElementFactory* f = gst_element_get_factory(element.get());
    if (!f || std::string_view(GST_OBJECT_NAME(f)) != "sctpdec") continue;
    GstPad* sink = gst_element_get_static_pad(element.get(), "sink");
    gst_pad_add_probe(
        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(sink);
  }
  std::vector<std::shared_ptr<DataChannel>> opened;
  for (std::size_t i = 0; i < impl::kMaxRemoteChannels + 4; ++i)
    opened.push_back(*pair.a->create_data_channel("silent", {}));
  std::size_t heard = 0;
  ASSERT_TRUE(eventually([&] {
    std::vector<std::shared_ptr<DataChannel>> now;
    pair.b_events->monitor.update([&] { now.swap(pair.b_events->remote_channels); });
    for (auto& c : now) c->close();
    heard += now.size();
    return heard == impl::kMaxRemoteChannels;
  }));
  EXPECT_TRUE(eventually(
      [&] {
        return elements_in(*pair.b, kChannelEnds) <= ends_before && channel_entries(*pair.b) == 1;
      },
      impl::kStuckClosing * 2))
      << "ends " << ends_before << " -> " << elements_in(*pair.b, kChannelEnds) << ", entries "
      << channel_entries(*pair.b);
  // Nor do the decoder's threads of their streams stay.
  EXPECT_TRUE(eventually([&] { return decoder_threads(*pair.b).size() <= threads_before.size(); }))
      << joined(threads_before) << " -> " << joined(decoder_threads(*pair.b));
}

// The association carries 1,024 streams each way and the stack gives our
// channels every other id, the lowest free first: one more channel of ours at
// once would open on a stream past them, and that failed send ended the
// association with every channel on it. Past the bound creating is refused,
// and the connection carries on.
TEST(ChannelFlood, OwnChannelsPastTheAssociationsStreamsAreRefused) {
  LoopbackPair pair;
  DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  auto a0 = *pair.a->create_data_channel("ctl", init);
  auto b0 = *pair.b->create_data_channel("ctl", init);
  std::vector<std::shared_ptr<DataChannel>> ours;
  for (std::size_t i = 0; i < impl::kMaxOwnChannels + 80; ++i)
    if (auto c = pair.a->create_data_channel("many", {}); c.ok()) ours.push_back(*c);
  EXPECT_EQ(ours.size() + 1, impl::kMaxOwnChannels);
  init.id = impl::kSctpStreams;
  EXPECT_FALSE(pair.a->create_data_channel("past", init).ok());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  // The remote takes eight and closes the others.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count_if(ours,
                                 [](auto& c) { return c->state() == DataChannelState::Closed; }) ==
               static_cast<long>(ours.size() - impl::kMaxRemoteChannels) &&
           std::ranges::count_if(ours, [](auto& c) {
             return c->state() == DataChannelState::Open;
           }) == static_cast<long>(impl::kMaxRemoteChannels);
  }));
  EXPECT_TRUE(eventually([&] {
    return a0->state() == DataChannelState::Open && b0->state() == DataChannelState::Open;
  }));
  for (auto& c : ours) EXPECT_LT(c->id(), impl::kSctpStreams);
  const std::string text = "still here";
  EXPECT_TRUE(a0->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
  // Closed channels make room again.
  EXPECT_TRUE(pair.a->create_data_channel("again", {}).ok());
}

// The opening side keeps nothing either, and the threads stay flat, run
// after run: 1,200 channels each. The stack hands a closed channel's id out
// again while the reset of its outgoing stream still waits behind others; the
// SCTP stack takes the new channel's reset for that one, and the new channel
// waits in closing (with its ends and the thread of its appsrc) for a reset
// the other side never sends, until the connection closes it. Closes that
// wait like that pile up on two loaded cores: the connection then refuses new
// channels for a while, and it must still carry its own channel afterwards.
TEST(ChannelFlood, ChannelsOpenedOnAJustClosedIdLeaveNothingBehind) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    LoopbackPair pair;
    const auto ctl = connect_with_ctl(pair);
    ASSERT_TRUE(ctl);
    const int threads = thread_count();
    const auto flood = flood_past_the_cap(pair, 30);
    EXPECT_TRUE(flood.flat) << flood.ends_before << " -> " << flood.ends_after;
    // The streaming threads of closed streams end a moment after their channels.
    EXPECT_TRUE(eventually(
        [&] {
          return elements_in(*pair.a, kChannelEnds) <= flood.remote_ends_before &&
                 thread_count() <= threads + 16;
        },
        impl::kStuckClosing * 3))
        << "remote ends " << elements_in(*pair.a, kChannelEnds) << ", threads " << threads << " -> "
        << thread_count() << "; decoder threads: " << joined(decoder_threads(*pair.a)) << " | "
        << joined(decoder_threads(*pair.b));
    const std::string text = "still here";
    EXPECT_TRUE(
        ctl->a0->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
  }
}

}  // namespace
}  // namespace rtc_bridge::test

namespace rtc_bridge::test {
namespace {

std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    out.push_back(sdp.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// `offer` again with `extra` more video sections (copies of its first, each
// with a media id of its own), at session version `version`.
std::string grown_offer(const std::string& offer, int extra, int version) {
  const auto lines = lines_of(offer);
  std::vector<std::string> head, video;
  std::vector<std::vector<std::string>> sections;
  for (const auto& l : lines) {
    if (l.rfind("m=", 0) == 0) sections.emplace_back();
    (sections.empty() ? head : sections.back()).push_back(l);
  }
  for (const auto& s : sections)
    if (s.front().rfind("m=video", 0) == 0 && video.empty()) video = s;
  std::string bundle_extra, out;
  std::string copies;
  for (int k = 0; k < extra; ++k) {
    const std::string mid = "x" + std::to_string(k);
    bundle_extra += " " + mid;
    for (const auto& l : video) {
      if (l.rfind("a=ssrc", 0) == 0 || l.rfind("a=msid", 0) == 0) continue;
      copies += (l.rfind("a=mid:", 0) == 0 ? "a=mid:" + mid : l) + "\r\n";
    }
  }
  for (auto l : head) {
    if (l.rfind("o=", 0) == 0) {
      // o=<user> <session> <version> ...
      auto first = l.find(' '), second = l.find(' ', first + 1), third = l.find(' ', second + 1);
      l = l.substr(0, second + 1) + std::to_string(version) + l.substr(third);
    }
    if (l.rfind("a=group:BUNDLE", 0) == 0) l += bundle_extra;
    out += l + "\r\n";
  }
  for (const auto& s : sections)
    for (const auto& l : s) out += l + "\r\n";
  return out + copies;
}

// Runs `fn` every few milliseconds on a thread of its own and keeps the
// longest time one call took.
class LatencyProbe {
 public:
  explicit LatencyProbe(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          while (!stop_.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            fn();
            const auto took = std::chrono::steady_clock::now() - t0;
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(took).count();
            longest_ = std::max(longest_.load(), us);
            ++calls_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~LatencyProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::microseconds longest() const { return std::chrono::microseconds(longest_.load()); }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_{0};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

// How long a remote sends from a new source every third packet.
const int kSsrcFloodSeconds = full_length() ? 20 : 4;

TEST(ReofferFlood, ARemoteFloodingReoffersIsBoundedAndOthersKeepAnswering) {
  // The hostile side has a process (a runtime) of its own; the victim keeps a
  // second, idle connection on the same shared thread.
  LoopbackPair pair({}, {"127.0.0.1"}, {"127.0.0.1"});
  auto bystander_events = std::make_shared<PeerEvents>();
  auto bystander = *pair.b_factory->create_peer_connection(
      {}, std::make_unique<RecordingObserver>(bystander_events));
  RtpTransceiverInit init;
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Video, init).ok());
  DataChannelInit ctl;
  ctl.negotiated = true;
  ctl.id = 0;
  auto a0 = *pair.a->create_data_channel("ctl", ctl);
  auto b0 = *pair.b->create_data_channel("ctl", ctl);
  ASSERT_TRUE(pair.negotiate()) << pair.last_error;
  ASSERT_TRUE(pair.wait_connected());
  const std::string base = pair.last_offer;

  // Too many sections: the parse error names the line.
  auto refused =
      create_session_description(SdpType::Offer, grown_offer(base, impl::kMaxMediaSections, 3));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("Too many media sections."), std::string::npos);

  LatencyProbe state_probe([&] { (void)bystander->signaling_state(); });
  LatencyProbe own_probe([&] { (void)pair.b->signaling_state(); });
  // A re-offer every 10 ms, each two sections more up to the most a description
  // may carry and a few at that size, answered as the engine would.
  const int most = static_cast<int>(impl::kMaxMediaSections) - 2;  // beside the base's two
  int applied = 0, largest = 0;
  for (int k = 1; k <= most / 2 + 5; ++k) {
    const int extra = std::min(2 * k, most);
    auto offer = create_session_description(SdpType::Offer, grown_offer(base, extra, 3 + k));
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    if (set_remote(*pair.b, std::move(*offer)).success) {
      auto answer = create_answer(*pair.b);
      if (answer.success && set_local(*pair.b, std::move(answer.description)).success) {
        ++applied;
        largest = extra + 2;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // And requests without waiting: past the bound they are refused, none is lost.
  std::atomic<int> done{0}, exhausted{0};
  struct Counting : PeerContext {
    std::atomic<int>* done;
    std::atomic<int>* exhausted;
    Counting(std::atomic<int>* d, std::atomic<int>* e) : done(d), exhausted(e) {}
  };
  constexpr int kBurst = 2 * impl::kMaxPendingRequests;
  std::vector<std::unique_ptr<SessionDescription>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto offer = create_session_description(SdpType::Offer, grown_offer(base, 1, 1000 + i));
    burst.push_back(std::move(*offer));
  }
  for (auto& offer : burst) {
    pair.b->set_remote_description(std::move(offer), std::make_unique<Counting>(&done, &exhausted),
                                   [](std::unique_ptr<PeerContext> c, RtcError e) {
                                     auto* counting = static_cast<Counting*>(c.get());
                                     if (e.type == RtcErrorType::ResourceExhausted)
                                       ++*counting->exhausted;
                                     ++*counting->done;
                                   });
  }
  EXPECT_TRUE(eventually([&] { return done.load() == kBurst; }, std::chrono::seconds(60)));
  state_probe.stop();
  own_probe.stop();
  EXPECT_EQ(largest, most + 2) << "the flood never reached the largest description";
  EXPECT_GT(exhausted.load(), 0);
  EXPECT_GT(state_probe.calls(), 10);
  std::fprintf(stderr,
               "re-offers applied %d (up to %d sections), refused %d of %d; longest state read: "
               "bystander %lld us, own %lld us\n",
               applied, largest, exhausted.load(), kBurst,
               static_cast<long long>(state_probe.longest().count()),
               static_cast<long long>(own_probe.longest().count()));
  // The longest reads are shown, not checked: a time depends on the machine.
  EXPECT_NE(bystander->signaling_state(), SignalingState::Closed);
}

}  // namespace
}  // namespace rtc_bridge::test

namespace rtc_bridge::test {
namespace {

std::vector<std::uint8_t> rtp_from(std::uint32_t ssrc) {
  std::vector<std::uint8_t> p = {0x80, 96, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(ssrc >> (24 - 8 * i)));
  p.resize(40);
  return p;
}

// A receiver report of `ssrc`, then (with `bye`) a BYE of `bye`.
std::vector<std::uint8_t> rtcp_from(std::uint32_t ssrc, std::optional<std::uint32_t> bye = {}) {
  std::vector<std::uint8_t> p = {0x80, 201, 0, 1};
  const auto put = [&p](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  };
  put(ssrc);
  if (bye) {
    p.insert(p.end(), {0x81, 203, 0, 1});
    put(*bye);
  }
  return p;
}

// The guard on an injected clock: the sources a remote stopped (silent,
// BYE, left out of a new description) make room for new ones; a remote that
// switches sources every few packets, or keeps starting new ones, stays bounded.
TEST(SsrcGuard, MakesRoomForStoppedSourcesButNotForAFlood) {
  using Clock = impl::SsrcGuard::Clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  impl::SsrcGuard guard;  // room for four: one audio and one video section
  auto now = t0;
  // Each sends a while (a stream), every 20 ms.
  const auto stream = [&](std::vector<std::uint32_t> ssrcs, int packets) {
    for (int i = 0; i < packets; ++i, now += ms(20))
      for (auto s : ssrcs) ASSERT_TRUE(guard.admit(rtp_from(s), now)) << s;
  };
  stream({1, 2, 3, 4}, 30);
  EXPECT_FALSE(guard.admit(rtp_from(5), now));
  // 1 stops; its reports go on. Not yet at 1.9 s; at 2 s its room is free.
  const auto stopped = now;
  while (now < stopped + ms(1900)) {
    stream({2, 3, 4}, 1);
    EXPECT_TRUE(guard.admit(rtcp_from(1), now));
  }
  EXPECT_FALSE(guard.admit(rtp_from(5), now));
  stream({2, 3, 4}, 6);
  EXPECT_TRUE(guard.admit(rtp_from(5), now));
  EXPECT_TRUE(guard.admit(rtcp_from(1), now)) << "a known source still passes";
  // BYE: its room is free at once.
  guard.on_rtcp(rtcp_from(2, 2));
  EXPECT_TRUE(guard.admit(rtp_from(6), now));
  EXPECT_FALSE(guard.admit(rtp_from(7), now));
  // A new description that announces its sources frees the others.
  guard.announce({1, 3, 5, 7});
  EXPECT_TRUE(guard.admit(rtp_from(7), now));
  EXPECT_EQ(guard.admitted(), 3u);

  // A remote switching sources every third packet keeps to its room for good.
  impl::SsrcGuard flooded;
  auto t = t0;
  std::size_t most = 0;
  for (std::uint32_t n = 0; n < 30000; ++n, t += ms(1)) {
    flooded.admit(rtp_from(1000 + n / 3), t);
    most = std::max(most, flooded.admitted());
  }
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(flooded.taken(), 4u);
  // One that streams from each new source for a while and then stops gets
  // new room each time, up to its budget for the connection.
  impl::SsrcGuard cycling;
  t = t0;
  int got = 0;
  for (std::uint32_t source = 5000; source < 5100; ++source, t += impl::kSsrcIdle) {
    got += cycling.admit(rtp_from(source), t);
    for (int i = 0; i < 30; ++i, t += ms(10)) cycling.admit(rtp_from(source), t);
  }
  EXPECT_EQ(got, static_cast<int>(4 * impl::kSsrcBudgetPerSlot));
  EXPECT_EQ(cycling.taken(), 4 * impl::kSsrcBudgetPerSlot);
}

// Rewrites the SSRC of every `every`-th RTP packet on its way into the stack,
// as a sender that keeps changing sources would.
GstPadProbeReturn new_source_every(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* count = static_cast<std::atomic<std::uint32_t>*>(data);
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    if (map.size >= 12) {
      const std::uint32_t ssrc = 0x10000000u + count->fetch_add(1) / 3;
      for (int i = 0; i < 4; ++i) map.data[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
    gst_buffer_unmap(buffer, &map);
  }
  info->data = buffer;
  return GST_PAD_PROBE_OK;
}

TEST(SsrcFlood, ARemoteChangingSourcesEveryFewPacketsGetsNoMoreThanItsSections) {
  LoopbackPair pair({}, {"127.0.0.1"}, {"127.0.0.1"});
  auto source = new_video_track_source(320, 240, false);
  auto track = pair.factory->create_video_track("flood", source);
  ASSERT_TRUE(pair.a->add_track(track, {"qev"}).ok());
  ASSERT_TRUE(pair.negotiate()) << pair.last_error;
  ASSERT_TRUE(pair.wait_connected());
  PatternProducer pattern(source, 320, 240, 60);
  pattern.start();
  // The sender's first source is taken; then a new one every third packet.
  ASSERT_TRUE(eventually([&] { return pair.b->core()->ssrc_guard->admitted() > 0; }));
  auto a = pair.a->core();
  GstPad* pad = *impl::run_on_owner<GstPad*>(*a, [a] {
    for (auto& s : a->transceivers)
      if (s->sink_pad) return GST_PAD(gst_object_ref(s->sink_pad));
    return static_cast<GstPad*>(nullptr);
  });
  ASSERT_NE(pad, nullptr);
  std::atomic<std::uint32_t> count{0};
  const gulong probe =
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, new_source_every, &count, nullptr);

  auto guard = pair.b->core()->ssrc_guard;
  auto branches = [&] {
    std::lock_guard lock(pair.b->core()->mu);
    return pair.b->core()->pending_streams.size();
  };
  LatencyProbe state_probe([&] { (void)pair.b->signaling_state(); });
  ASSERT_TRUE(eventually([&] { return guard->dropped() > 50; }));
  const int threads = thread_count();
  std::this_thread::sleep_for(std::chrono::seconds(kSsrcFloodSeconds));
  state_probe.stop();
  pattern.stop();
  std::fprintf(stderr,
               "sources sent %u, taken %zu, packets dropped %llu, threads %d -> %d, longest state "
               "read %lld us\n",
               count.load() / 3, guard->admitted(),
               static_cast<unsigned long long>(guard->dropped()), threads, thread_count(),
               static_cast<long long>(state_probe.longest().count()));
  EXPECT_GT(count.load() / 3, 5 * impl::kSsrcsPerMediaSection);
  // One video section: its media and retransmission sources, and not one more.
  EXPECT_LE(guard->admitted(), 2 * impl::kSsrcsPerMediaSection);
  // Each new source that took the transceiver over released the one before.
  EXPECT_LE(branches(), 1u);
  EXPECT_LE(thread_count(), threads + 4);
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
}

}  // namespace
}  // namespace rtc_bridge::test
