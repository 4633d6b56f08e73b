/*
 * Runs two real peers against each other over the loopback fixture and checks the rules of their
 * data channels. A test opens channels on both sides, negotiates, sends, and then waits on the
 * event logs, because messages and state changes arrive on other threads. The logs keep the whole
 * history, so the helpers filter by channel and the tests compare running totals. Covered are the
 * errors before a channel is ready, late opening, sends from inside an event, and the low-water
 * report.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "loopback.hpp"

namespace qev::rtc::native::test {
namespace {

// The span borrows the characters, so the string must outlive the call it is passed to. A literal
// is measured up to its first NUL byte.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Works on a list already in hand, so a wait_for predicate can use it without taking the log's
// lock itself. Arrival order is kept, which is what makes front() and back() meaningful.
std::vector<ChannelMessage> messages_in(const std::vector<RtcPeerEvent>& events, ChannelKind kind) {
  std::vector<ChannelMessage> out;
  for (auto& m : all_of<ChannelMessage>(events))
    if (m.channel == kind) out.push_back(m);
  return out;
}
// Takes a fresh copy of the log, for use outside the predicates.
std::vector<ChannelMessage> messages_on(const std::shared_ptr<EventLog>& log, ChannelKind kind) {
  return messages_in(log->events(), kind);
}
int low_waters_in(const std::vector<RtcPeerEvent>& events, ChannelKind kind) {
  int n = 0;
  // The comparison adds 1 for a matching channel and 0 for another.
  for (auto& l : all_of<ChannelLowWater>(events)) n += l.channel == kind;
  return n;
}

TEST(Channels, RulesBeforeTheTransportIsUp) {
  Loopback pair;
  auto& a = *pair.a;
  for (ChannelKind kind : kChannelKinds) {
    EXPECT_EQ(a.channel_state(kind), DataChannelState::Closed) << text(kind);
    auto amount = a.buffered_amount(kind);
    ASSERT_FALSE(amount.ok());
    EXPECT_EQ(amount.error(), RtcError::channel(kind, ChannelProblem::NotOpened));
    EXPECT_EQ(a.set_low_water(kind, 10).error(), RtcError::channel(kind, ChannelProblem::NotOpened));
    // A channel that was not opened gives Unavailable. Once opened but still connecting, the same
    // call gives NotOpen together with the current state, as checked at the end of this test.
    EXPECT_EQ(a.send(kind, bytes("x"), false).error().kind, ChannelSendErrorKind::Unavailable);
  }
  ASSERT_TRUE(a.open_channels().ok());
  EXPECT_EQ(a.channel_state(ChannelKind::Ctl), DataChannelState::Connecting);
  EXPECT_EQ(a.channel_state(ChannelKind::Control), DataChannelState::Closed);  // opened on its own
  auto again = a.open_channel(ChannelKind::Ptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "data channel Ptr: already opened");
  auto early = a.send(ChannelKind::Ctl, bytes("hello"), false);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), (ChannelSendError{ChannelSendErrorKind::NotOpen, DataChannelState::Connecting}));
}

TEST(Channels, FourNegotiatedChannelsCarryMessagesBothWays) {
  Loopback pair;
  // The channels exist before the offer is made, since WebRTC puts a data section into an offer
  // when there is a channel to carry.
  ASSERT_TRUE(pair.open_all_channels());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_all_open());

  for (ChannelKind kind : kChannelKinds) {
    // The qualified name is needed: the variable being declared is also called text and already
    // hides the function inside its own initializer.
    const std::string text = std::string("to b on ") + std::string(qev::rtc::text(kind));
    ASSERT_TRUE(pair.a->send(kind, bytes(text), false).ok()) << text;
    ASSERT_TRUE(pair.b->send(kind, bytes("\x01\x02"), true).ok());
  }
  for (ChannelKind kind : kChannelKinds) {
    // A successful send() does not mean arrival, so both directions are awaited before front() is
    // read from the lists.
    ASSERT_TRUE(pair.b_log->wait_for([&](const auto& events) { return !messages_in(events, kind).empty(); }));
    ASSERT_TRUE(pair.a_log->wait_for([&](const auto& events) { return !messages_in(events, kind).empty(); }));
    const auto at_b = messages_on(pair.b_log, kind).front();
    EXPECT_EQ(std::string(at_b.data.begin(), at_b.data.end()), std::string("to b on ") + std::string(text(kind)));
    EXPECT_FALSE(at_b.binary);
    const auto at_a = messages_on(pair.a_log, kind).front();
    EXPECT_EQ(at_a.data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(at_a.binary);
  }

  // Text must be UTF-8; the same bytes go as binary.
  const std::string invalid = "bad \xff";
  // The byte 0xff occurs in no valid UTF-8 text, so the text send is refused at once.
  EXPECT_EQ(pair.a->send(ChannelKind::Ctl, bytes(invalid), false).error().kind, ChannelSendErrorKind::Rejected);
  ASSERT_TRUE(pair.a->send(ChannelKind::Ctl, bytes(invalid), true).ok());
  // Two messages are the greeting from the loop above and this binary one. The refused text must
  // not add a third.
  ASSERT_TRUE(pair.b_log->wait_for([&](const auto& events) { return messages_in(events, ChannelKind::Ctl).size() == 2; }));
  EXPECT_EQ(messages_on(pair.b_log, ChannelKind::Ctl).back().data, std::vector<std::uint8_t>(invalid.begin(), invalid.end()));
  // Larger than the stack carries: refused, never cut.
  const std::string huge(65537, 'x');
  // One byte over the limit: the low-water test below sends blocks of exactly 65536 bytes on this
  // same channel and they are accepted.
  EXPECT_EQ(pair.a->send(ChannelKind::File, bytes(huge), true).error().kind, ChannelSendErrorKind::Rejected);
}

// As the engine does it: Control is opened after the hellos, long after the
// transport came up, and may find the peer's first message already waiting.
TEST(Channels, ControlOpenedAfterTheTransportIsUpCarriesMessagesBothWays) {
  Loopback pair;
  for (auto* peer : {pair.a.get(), pair.b.get()}) ASSERT_TRUE(peer->open_channels().ok());
  ASSERT_TRUE(pair.negotiate());
  // Ctl being open on both sides proves the transport is up before Control is opened.
  for (auto& log : {pair.a_log, pair.b_log})
    ASSERT_TRUE(log->wait_for([](const auto& e) { return has_channel_state(e, ChannelKind::Ctl, DataChannelState::Open); }));
  EXPECT_EQ(pair.a->channel_state(ChannelKind::Control), DataChannelState::Closed);

  ASSERT_TRUE(pair.a->open_channel(ChannelKind::Control).ok());
  // Side a reaches Open although b has not opened its end, so opening does not wait for the other
  // side.
  ASSERT_TRUE(pair.a_log->wait_for(
      [](const auto& e) { return has_channel_state(e, ChannelKind::Control, DataChannelState::Open); }));
  // Sent while b has no Control channel yet. The message must be held on b's side and be delivered
  // after b opens its own.
  ASSERT_TRUE(pair.a->send(ChannelKind::Control, bytes("early"), false).ok());
  EXPECT_FALSE(has_channel_state(pair.b_log->events(), ChannelKind::Control, DataChannelState::Open));
  ASSERT_TRUE(pair.b->open_channel(ChannelKind::Control).ok());
  ASSERT_TRUE(pair.b_log->wait_for(
      [](const auto& e) { return has_channel_state(e, ChannelKind::Control, DataChannelState::Open); }));
  EXPECT_EQ(pair.b->open_channel(ChannelKind::Control).error().display(), "data channel Control: already opened");
  ASSERT_TRUE(pair.b->send(ChannelKind::Control, bytes("late"), false).ok());
  ASSERT_TRUE(pair.b_log->wait_for([](const auto& e) { return !messages_in(e, ChannelKind::Control).empty(); }));
  ASSERT_TRUE(pair.a_log->wait_for([](const auto& e) { return !messages_in(e, ChannelKind::Control).empty(); }));
  const auto at_b = messages_on(pair.b_log, ChannelKind::Control).front();
  EXPECT_EQ(std::string(at_b.data.begin(), at_b.data.end()), "early");
  const auto at_a = messages_on(pair.a_log, ChannelKind::Control).front();
  EXPECT_EQ(std::string(at_a.data.begin(), at_a.data.end()), "late");
}

TEST(Channels, SendingFromInsideAnEventIsRefused) {
  Loopback pair;
  // Atomic because the hook runs on the thread that reports events while the test reads the count
  // on its own.
  std::atomic<int> reentrant{0};
  RtcPeer* b = nullptr;
  // This replaces the hook with which the fixture relays b's candidates to a. Candidates of a
  // still go to b, and ICE lets a learn b's address from the checks b sends.
  pair.b_log->on_event = [&](const RtcPeerEvent& e) {
    if (std::holds_alternative<ChannelMessage>(e) && b) {
      auto r = b->send(ChannelKind::Ctl, bytes("echo"), false);
      if (!r.ok() && r.error().kind == ChannelSendErrorKind::Reentrant) ++reentrant;
    }
  };
  // Set before any channel is opened, so the pointer is in place when the first message arrives.
  b = pair.b.get();
  ASSERT_TRUE(pair.open_all_channels());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_all_open());
  ASSERT_TRUE(pair.a->send(ChannelKind::Ctl, bytes("ping"), false).ok());
  ASSERT_TRUE(pair.b_log->wait_for([&](const auto& events) { return !messages_in(events, ChannelKind::Ctl).empty(); }));
  // The log calls the hook before it stores the event, so once the wait has seen the message the
  // count is already up to date.
  EXPECT_EQ(reentrant.load(), 1);
  // Outside the event the same send goes through.
  EXPECT_TRUE(pair.b->send(ChannelKind::Ctl, bytes("echo"), false).ok());
}

TEST(Channels, LowWaterOncePerCrossing) {
  Loopback pair;
  ASSERT_TRUE(pair.open_all_channels());
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_all_open());
  // The event is due when the buffered amount falls from above 1000 bytes to the mark or below.
  ASSERT_TRUE(pair.a->set_low_water(ChannelKind::File, 1000).ok());
  const std::string block(65536, 'f');
  std::size_t received = 0;
  int crossings = 0;
  int armed_rounds = 0;
  // The stack hands messages on quickly, so a burst does not always leave the
  // buffer above the mark; only a round that did must report a crossing.
  for (int round = 1; round <= 4 && armed_rounds < 2; ++round) {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(pair.a->send(ChannelKind::File, bytes(block), true).ok());
    // Sampled straight after the burst, while data may still be waiting. A round where it has
    // already drained proves nothing either way and is not held to an event.
    const bool armed = *pair.a->buffered_amount(ChannelKind::File) > 1000u;
    armed_rounds += armed;
    received += 24;
    // The log is not cleared between rounds, so the wait compares with the running total: 24
    // messages, then 48, and so on.
    ASSERT_TRUE(pair.b_log->wait_for(
        [&](const auto& events) { return messages_in(events, ChannelKind::File).size() == received; }));
    if (armed) {
      ASSERT_TRUE(pair.a_log->wait_for(
          [&](const auto& events) { return low_waters_in(events, ChannelKind::File) > crossings; }))
          << round;
    }
    // Becomes the baseline for the next round, so an old event cannot satisfy the next wait.
    crossings = low_waters_in(pair.a_log->events(), ChannelKind::File);
  }
  ASSERT_GT(armed_rounds, 0) << "no burst filled the buffer";
  // More crossings than armed rounds are fine, because the buffer may also rise and drain again in
  // the middle of a burst.
  EXPECT_GE(crossings, armed_rounds);
  // Drained and below the mark: re-setting it does not arm the event, and
  // nothing more is reported until the amount rises above it again. A message
  // on another channel, answered by b, orders every earlier callback first.
  ASSERT_TRUE(pair.a->set_low_water(ChannelKind::File, 1000).ok());
  ASSERT_TRUE(pair.a->send(ChannelKind::Ctl, bytes("ping"), false).ok());
  ASSERT_TRUE(pair.b_log->wait_for([&](const auto& events) { return !messages_in(events, ChannelKind::Ctl).empty(); }));
  ASSERT_TRUE(pair.b->send(ChannelKind::Ctl, bytes("pong"), false).ok());
  ASSERT_TRUE(pair.a_log->wait_for([&](const auto& events) { return !messages_in(events, ChannelKind::Ctl).empty(); }));
  EXPECT_EQ(low_waters_in(pair.a_log->events(), ChannelKind::File), crossings);
  // Four rounds of 24 sends give the bound of 96.
  EXPECT_LE(crossings, 96) << "at most one event per send that left the buffer above the mark";
}

}  // namespace
}  // namespace qev::rtc::native::test
