// A second peer in the same process that behaves badly on purpose: what it
// controls must neither crash this process nor grow its memory without bound.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "harness.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/session_description.hpp"
#include "webrtc/redact.hpp"

namespace rtc_bridge::test {
namespace {

// One captured log line, kept as the sink received it, so the checks can run after the call
// instead of inside the callback.
struct Line {
  std::string text;
  Severity severity;
};

// The label serves two checks at once: it starts as an ICE candidate with an address, which must
// be masked, and continues with a long run of q, which must be cut. The channel itself has to keep
// the full label; only the log may shorten it.
TEST(HostilePeer, HugeChannelLabelIsLoggedCutAndRedacted) {
  std::mutex mu;
  std::vector<Line> lines;
  // The callback holds references to mu and lines, so both are declared before the sink and
  // outlive it. The pair comes after the sink and is torn down first, while the sink can still
  // take its lines.
  auto sink = new_log_sink([&](std::string text, Severity s) {
    std::lock_guard lock(mu);
    lines.push_back({std::move(text), s});
  });
  LoopbackPair pair;
  // The label the stack logs at INFO while opening the channel on the other side.
  const std::string label = "candidate:1 1 UDP 2015364095 192.0.2.7 5000 typ host " + std::string(64 * 1024 - 64, 'q');
  // The label is 53 + 65472 = 65525 bytes, which still fits the 16-bit label length of the message
  // that opens a data channel.
  auto channel = pair.a->create_data_channel(label, {});
  ASSERT_TRUE(channel.ok());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.b_events->monitor.wait_for([&] { return !pair.b_events->remote_channels.empty(); }));
  EXPECT_EQ(pair.b_events->remote_channels.front()->label().size(), label.size());

  // Declared last, this lock is released before the pair is destroyed, so a line logged during
  // teardown finds the mutex free.
  std::lock_guard lock(mu);
  // Without at least one line that quotes the label, the checks in the loop below would pass
  // without testing anything.
  const auto quoting = std::count_if(lines.begin(), lines.end(),
                                     [](const Line& l) { return l.text.find("qqqqqqqq") != std::string::npos; });
  EXPECT_GT(quoting, 0);
  for (const auto& l : lines) {
    EXPECT_LE(l.text.size(), impl::kMaxLogLine + 256);
    EXPECT_EQ(l.text.find("192.0.2.7"), std::string::npos) << l.text.substr(0, 200);
  }
}

TEST(ReportedFailures, UnreadableIceServersAndUnusableCandidatesAreErrors) {
  LoopbackPair pair;
  RtcConfiguration relay_only;
  // With relay-only transport a connection has no path unless a server is usable, so a server
  // dropped silently would show only as a call that stays unconnected.
  relay_only.ice_transport_type = IceTransportsType::Relay;
  struct Case {
    const char* name;
    std::string url;
    RtcErrorType want;
  };
  const Case cases[] = {
      {"unreadable url", "turn:relay.example:99999", RtcErrorType::SyntaxError},
      {"unknown scheme", "http://relay.example", RtcErrorType::SyntaxError},
      {"transport the stack does not know", "turn:relay.example?transport=sctp", RtcErrorType::SyntaxError},
  };
  for (const auto& c : cases) {
    relay_only.ice_servers = {{{c.url}, "user", "pass"}};
    auto result = pair.a->set_configuration(relay_only);
    ASSERT_FALSE(result.ok()) << c.name;
    // The message begins with the error type as eight hex digits; a type of 10, for example, gives
    // "0000000a".
    EXPECT_EQ(result.error().message.substr(0, 8), fmt::format("{:08x}", static_cast<unsigned>(c.want))) << c.name;
    // Creating a connection with it fails the same way instead of never connecting.
    EXPECT_FALSE(pair.factory->create_peer_connection(relay_only, std::make_unique<PeerConnectionObserver>()).ok())
        << c.name;
  }

  // Both ends create the channel themselves with the same id, so no open message is needed, and
  // the session gets the one media section that the candidates below name as "0".
  DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  ASSERT_TRUE(pair.a->create_data_channel("ctl", init).ok());
  ASSERT_TRUE(pair.b->create_data_channel("ctl", init).ok());
  // The same pair is used on purpose: the refused configurations above must leave it able to
  // negotiate.
  ASSERT_TRUE(pair.negotiate());
  // A candidate kind the ICE agent cannot use is refused, not reported as added.
  auto ssltcp = create_ice_candidate("0", 0, "candidate:1 1 ssltcp 2015364095 127.0.0.1 443 typ host");
  // The text parses, so the refusal that follows comes from adding the candidate and not from
  // reading it.
  ASSERT_TRUE(ssltcp.ok());
  auto refused = add_candidate(*pair.a, *ssltcp);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error.type, RtcErrorType::InvalidParameter);
  EXPECT_EQ(refused.error.message, "Error processing ICE candidate: the ICE agent cannot use it");
  auto udp = create_ice_candidate("0", 0, "candidate:2 1 udp 2015364095 127.0.0.1 40000 typ host");
  ASSERT_TRUE(udp.ok());
  // This is the counter-check: same section and same session, but plain UDP, so the refusal above
  // was due to the transport.
  EXPECT_TRUE(add_candidate(*pair.a, *udp).success);
}

TEST(ObserverBoundary, AnExceptionFromAnObserverIsLoggedAndTheCallGoesOn) {
  struct Throwing : RecordingChannelObserver {
    using RecordingChannelObserver::RecordingChannelObserver;
    void on_message(const DataBufferView& m) override {
      // Recording comes before the throw, so a message counts as delivered even though its handler
      // fails.
      RecordingChannelObserver::on_message(m);
      throw std::runtime_error("application bug");
    }
  };
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = new_log_sink([&](std::string text, Severity) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(text));
  });
  LoopbackPair pair;
  DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  auto a = *pair.a->create_data_channel("ctl", init);
  auto b = *pair.b->create_data_channel("ctl", init);
  auto events = std::make_shared<ChannelEvents>();
  auto a_events = std::make_shared<ChannelEvents>();
  // Observers are registered before negotiation so that the change to Open is not missed. The
  // events object is shared because the observer itself is handed over to the channel.
  b->register_observer(std::make_unique<Throwing>(events));
  a->register_observer(std::make_unique<RecordingChannelObserver>(a_events));
  ASSERT_TRUE(pair.negotiate());
  for (auto* e : {events.get(), a_events.get()})
    ASSERT_TRUE(e->monitor.wait_for([&] {
      // Searches the whole history of states, so the wait also succeeds if the state has moved on
      // since.
      return std::find(e->states.begin(), e->states.end(), DataChannelState::Open) != e->states.end();
    }));
  const std::string text = "x";
  // The span only points at the bytes of text, which therefore has to outlive both sends.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(a->send(bytes, false));
  // The second message is the real test: it arrives only if delivery survived the exception thrown
  // for the first.
  ASSERT_TRUE(a->send(bytes, false));
  EXPECT_TRUE(events->monitor.wait_for([&] { return events->messages.size() == 2; }));
  std::lock_guard lock(mu);
  // One matching line is enough. The wait can end before the second throw is logged, since the
  // message is recorded first.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("an observer threw: application bug") != std::string::npos;
  }));
}

}  // namespace
}  // namespace rtc_bridge::test
