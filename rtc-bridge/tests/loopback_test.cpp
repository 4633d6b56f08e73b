// Two peer connections in one process, connected on loopback through the
// bridge: negotiation, trickled candidates, data channels and closing.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "rtc_bridge/runtime.hpp"

namespace rtc_bridge::test {
namespace {

// The span only points into the string, so the string must outlive the call that reads it; a
// temporary passed inside a send() call lives just long enough. The length comes from size(), so
// zero bytes inside the text are carried too.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
bool contains(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// One side's handle to a data channel with the record of what its observer heard. The record is
// shared with the observer, so it can still be read after the channel has dropped that observer.
struct Channel {
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<ChannelEvents> events = std::make_shared<ChannelEvents>();
  void observe() { channel->register_observer(std::make_unique<RecordingChannelObserver>(events)); }
  // Searches every state recorded so far, not the current one, so a state that has already come
  // and gone still counts.
  bool wait_state(DataChannelState s) {
    return events->monitor.wait_for([&] { return contains(events->states, s); });
  }
  // Counts all messages since the record was made, so `n` is a running total and not a number of
  // new arrivals.
  bool wait_messages(std::size_t n) {
    return events->monitor.wait_for([&] { return events->messages.size() >= n; });
  }
};

// A negotiated channel is not announced to the peer, so both sides must call this with the same id
// and matching settings.
Channel negotiated_channel(PeerConnection& pc, const std::string& label, int id, bool ordered) {
  DataChannelInit init;
  init.negotiated = true;
  init.id = id;
  init.ordered = ordered;
  // Zero retransmits means a lost message is never sent again. The separate flag is what tells
  // this zero from a limit left unset.
  if (!ordered) {
    init.has_max_retransmits = true;
    init.max_retransmits = 0;
  }
  Channel c;
  c.channel = *pc.create_data_channel(label, init);
  c.observe();
  return c;
}

TEST(Loopback, ConnectsAndCarriesMessagesOnNegotiatedChannels) {
  LoopbackPair pair;
  // Ordered and unordered channels on both sides, as the call's channels are.
  auto a_ctl = negotiated_channel(*pair.a, "ctl", 0, true);
  auto b_ctl = negotiated_channel(*pair.b, "ctl", 0, true);
  auto a_ptr = negotiated_channel(*pair.a, "ptr", 2, false);
  auto b_ptr = negotiated_channel(*pair.b, "ptr", 2, false);

  // The channels are created before this call so that the first offer already has a data section.
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(a_ctl.wait_state(DataChannelState::Open));
  ASSERT_TRUE(b_ctl.wait_state(DataChannelState::Open));
  ASSERT_TRUE(b_ptr.wait_state(DataChannelState::Open));
  EXPECT_EQ(pair.a->signaling_state(), SignalingState::Stable);
  EXPECT_EQ(pair.b->signaling_state(), SignalingState::Stable);
  EXPECT_EQ(pair.a->peer_connection_state(), PeerConnectionState::Connected);
  EXPECT_EQ(a_ctl.channel->id(), 0);
  EXPECT_EQ(b_ptr.channel->label(), "ptr");

  const std::string hello = "{\"type\":\"hello\"}";
  const std::string largest(DataChannel::kMaxMessageSize, 'x');
  // 300 bytes make the values wrap: index 256 holds 0 again and the last byte is 43. The zeros at
  // 0 and 256 would expose a path that treats the payload as a C string.
  std::string binary(300, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
  EXPECT_TRUE(a_ctl.channel->send(bytes_of(hello), false));
  EXPECT_TRUE(a_ctl.channel->send(bytes_of(binary), true));
  EXPECT_TRUE(a_ctl.channel->send(bytes_of(largest), true));
  EXPECT_TRUE(b_ctl.channel->send(bytes_of(hello), false));
  EXPECT_TRUE(b_ptr.channel->send(bytes_of(binary), true));

  // Three messages went out on the ordered channel, so they can be checked by position below.
  ASSERT_TRUE(b_ctl.wait_messages(3));
  ASSERT_TRUE(a_ctl.wait_messages(1));
  ASSERT_TRUE(a_ptr.wait_messages(1));
  {
    // Held while the reference into `messages` is in use, since a callback may append from another
    // thread.
    std::lock_guard lock(b_ctl.events->monitor.mutex());
    const auto& m = b_ctl.events->messages;
    EXPECT_EQ(m[0], std::make_pair(hello, false));
    EXPECT_EQ(m[1], std::make_pair(binary, true));
    EXPECT_EQ(m[2].first.size(), DataChannel::kMaxMessageSize);
  }
  EXPECT_EQ(a_ptr.events->messages[0], std::make_pair(binary, true));
  // Sent bytes are reported apart from delivery, so this waits for the sum of 16 + 300 +
  // kMaxMessageSize before the buffer is expected to be empty.
  EXPECT_TRUE(a_ctl.events->monitor.wait_for(
      [&] { return a_ctl.events->sent_reported >= hello.size() + binary.size() + largest.size(); }));
  EXPECT_EQ(a_ctl.channel->buffered_amount(), 0u);

  // The stack cannot carry more than 65536 bytes in one message.
  const std::string too_large(DataChannel::kMaxMessageSize + 1, 'y');
  // try_send() is used here because it gives the reason for a refusal, where send() gives only
  // true or false.
  auto refused = a_ctl.channel->try_send(bytes_of(too_large), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SendError::TooLarge);
  EXPECT_FALSE(a_ctl.channel->send({}, true));

  // Checked after traffic has flowed, so the counts cover negotiation as well as messages. A
  // candidate count above zero shows that candidates were trickled on both sides.
  for (auto* events : {pair.a_events.get(), pair.b_events.get()}) {
    std::lock_guard lock(events->monitor.mutex());
    EXPECT_EQ(events->off_thread_calls, 0);
    EXPECT_GT(events->candidates, 0);
  }
  EXPECT_EQ(a_ctl.events->off_thread_calls + b_ctl.events->off_thread_calls, 0);

  // Closing one channel closes it on both sides.
  a_ptr.channel->close();
  EXPECT_TRUE(a_ptr.wait_state(DataChannelState::Closed));
  EXPECT_TRUE(b_ptr.wait_state(DataChannelState::Closed));

  // Closing the connection reports the closed states and closes the channels.
  pair.a->close();
  // All three histories are tested in one predicate, so the order in which the closed states are
  // reported does not matter.
  EXPECT_TRUE(pair.a_events->monitor.wait_for([&] {
    return contains(pair.a_events->signaling, SignalingState::Closed) &&
           contains(pair.a_events->connection, PeerConnectionState::Closed) &&
           contains(pair.a_events->ice, IceConnectionState::Closed);
  }));
  EXPECT_TRUE(a_ctl.wait_state(DataChannelState::Closed));
  EXPECT_EQ(pair.a->signaling_state(), SignalingState::Closed);
  EXPECT_EQ(a_ctl.channel->state(), DataChannelState::Closed);
  // An offer asked of a closed connection must still complete, with an error, and that completion
  // is expected on the signaling thread and not on the caller's.
  auto after = create_offer(*pair.a);
  EXPECT_FALSE(after.success);
  EXPECT_EQ(after.error.type, RtcErrorType::InvalidState);
  EXPECT_EQ(after.thread, "signaling_thrd");
}

// Only `a` creates the channel here; `b` learns of it from the connection and receives it through
// its observer.
TEST(Loopback, AnnouncedChannelReachesTheOtherSideWithEarlyMessages) {
  LoopbackPair pair;
  Channel a_chat;
  DataChannelInit init;
  init.protocol = "chat";
  a_chat.channel = *pair.a->create_data_channel("chat", init);
  a_chat.observe();
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(a_chat.wait_state(DataChannelState::Open));
  ASSERT_TRUE(a_chat.channel->send(bytes_of(std::string("first")), false));
  ASSERT_TRUE(pair.b_events->monitor.wait_for([&] { return !pair.b_events->remote_channels.empty(); }));
  Channel b_chat;
  b_chat.channel = pair.b_events->remote_channels.front();
  EXPECT_EQ(b_chat.channel->label(), "chat");
  // Messages that arrived before the observer are delivered once it is registered.
  std::this_thread::sleep_for(200ms);
  b_chat.observe();
  ASSERT_TRUE(b_chat.wait_messages(1));
  EXPECT_EQ(b_chat.events->messages[0].first, "first");
  // A second registration drops the first box.
  auto second = std::make_shared<ChannelEvents>();
  b_chat.channel->register_observer(std::make_unique<RecordingChannelObserver>(second));
  // Read with no wait, so the old observer must be gone by the time register_observer() returns.
  EXPECT_EQ(b_chat.events->drops, 1);
  ASSERT_TRUE(a_chat.channel->send(bytes_of(std::string("second")), false));
  // Exactly one message: "first" was already delivered to the old observer and must not be
  // replayed to the new one.
  ASSERT_TRUE(second->monitor.wait_for([&] { return second->messages.size() == 1; }));
  EXPECT_EQ(b_chat.events->messages.size(), 1u);

  // Dropping a connection without close() closes its channels too.
  pair.a.reset();
  EXPECT_TRUE(a_chat.wait_state(DataChannelState::Closed));
  auto late = a_chat.channel->try_send(bytes_of(std::string("late")), false);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), SendError::NotOpen);
}

TEST(Loopback, DestroyingAConnectionDropsItsObserverOnce) {
  LoopbackPair pair;
  pair.a.reset();
  // The record is owned apart from the connection, so it can be read after the reset. There is no
  // wait: the observer must be dropped before reset() returns.
  std::lock_guard lock(pair.a_events->monitor.mutex());
  EXPECT_TRUE(pair.a_events->dropped);
}

}  // namespace
}  // namespace rtc_bridge::test
