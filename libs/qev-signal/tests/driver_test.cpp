// The driver's rules seen from outside: outbox across reconnects, leave,
// notices, network changes, participant changes, reactions, send checks.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>
#include <thread>

#include "qev/log/capture.hpp"
#include "server_support.hpp"

namespace qev::signal {
namespace {

using namespace testing;
using signal_server::SignalServer;

// A loopback port with nobody listening (a server was there a moment ago).
std::uint16_t free_port(Runtime& rt) { return serve(rt)->port(); }

std::string ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }

// Blocks the calling thread until the client's coroutine has finished on the runtime, and get()
// rethrows whatever the coroutine throws. It may be called again for a client that is already
// closed.
void wait_closed(Runtime& rt, const SignalingClientPtr& c) {
  boost::asio::co_spawn(rt.executor(), c->wait_closed(), boost::asio::use_future).get();
}

// An unreadable frame gives "?", so a comparison fails with a visible value instead of
// dereferencing an empty result.
std::string type_of(const std::string& frame) {
  auto e = proto::Envelope::read_json(frame);
  return e ? std::string(proto::text(e->type)) : "?";
}

TEST(SignalingDriver, OutboxOverflowWhileOfflineThenFramesFollowTheJoinInOrder) {
  Runtime rt;
  // Nobody listens on this port until the server is started on it further down, so the client
  // stays offline during the burst.
  const std::uint16_t port = free_port(rt);
  SignalingPolicy policy = fast_policy(0.01);
  policy.overflow_report_delay = 20s;  // 200 ms once scaled: the whole burst is one report
  qev::log::Capture cap;
  // With 1000 attempts allowed, the client goes on redialling through the burst instead of giving
  // up.
  auto a = start_client(rt, ws_url(port), 1, policy, {}, 1000);
  ASSERT_TRUE(a.log->wait_for<events::ReconnectScheduled>());

  const std::string ida = participant(1).id, idb = participant(2).id;
  // Every send succeeds even when the outbox is full: the loss shows up as an event later, not as
  // an error to the sender.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(a.client->send(offer(kRoom, ida, idb, "v=" + std::to_string(i))));
  auto overflow = a.log->wait_for<events::OutboxOverflow>();
  ASSERT_TRUE(overflow);
  // The join and 250 offers make 251 frames, of which 200 stay. The 51 dropped are the offers v=0
  // to v=50.
  EXPECT_EQ(std::get<events::OutboxOverflow>(a.log->at(*overflow)).dropped, 51u);  // the join stays first

  auto server = serve(rt, port);
  ASSERT_TRUE(a.log->wait_for<events::Connected>(*overflow));
  // The join, then the newest 199 offers in order.
  const auto got = server->wait_received(ida, 200);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(type_of(got[0]), "join");
  // Index 0 is the join, so got[1] holds v=51 and got[199] holds v=249. Both the order and the
  // choice of the newest frames are checked this way.
  for (std::size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(proto::Envelope::read_json(got[i])->sdp, "v=" + std::to_string(50 + i)) << i;

  std::size_t reports = 0;
  for (const auto& e : a.log->events()) reports += std::holds_alternative<events::OutboxOverflow>(e);
  EXPECT_EQ(reports, 1u);
  std::size_t warnings = 0;
  // The log warning is counted apart from the event, since both have to appear once for the whole
  // burst and agree on the number.
  for (const auto& e : cap.events_for("qev_signal::client"))
    if (e.message == "signaling outbox overflow: oldest waiting frames dropped") {
      ++warnings;
      EXPECT_EQ(e.value("dropped"), "51");
      EXPECT_EQ(e.level, qev::log::Level::Warn);
    }
  EXPECT_EQ(warnings, 1u);
}

TEST(SignalingDriver, LeaveWhileConnectedSendsLeaveAndCloses) {
  Runtime rt;
  auto server = serve(rt);
  TwoClients two(rt, server->url(), 0.01);
  auto& [a, b, ida, idb] = two;
  ASSERT_TRUE(two.both_listed(*b.log));

  a.client->leave();
  wait_closed(rt, a.client);
  ASSERT_TRUE(a.log->wait_for<events::Closed>());  // the log may lag the published state
  EXPECT_EQ(a.log->names().back(), "Closed");
  // Two frames are expected from this client, the join and then the leave. Finding the second on
  // the server shows that it was written before the socket closed.
  EXPECT_EQ(type_of(server->wait_received(ida, 2).back()), "leave");
  EXPECT_TRUE(b.log->wait_for(presence_of({idb})));

  auto after = a.client->send(offer(kRoom, ida, idb));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, SignalingErrorKind::Closed);
  // The participant is a valid one with an unchanged id, so the closed state is the reason for the
  // refusal.
  EXPECT_EQ(a.client->set_participant(participant(1)).error().kind, SignalingErrorKind::Closed);
  a.client->retry();  // no effect, no failure
  wait_closed(rt, a.client);
  EXPECT_EQ(a.client->state(), ConnectionState::Closed);
}

TEST(SignalingDriver, DroppedClientEndsWithoutLeave) {
  Runtime rt;
  auto server = serve(rt);
  TwoClients two(rt, server->url(), 0.01);
  // The names refer to the members of two, not to copies, so resetting a.client below really drops
  // the reference held there.
  auto& [a, b, ida, idb] = two;
  ASSERT_TRUE(two.both_listed(*b.log));
  a.client.reset();  // the last reference: the driver ends and its socket goes
  EXPECT_TRUE(b.log->wait_for(presence_of({idb})));
  for (const auto& frame : server->received(ida)) EXPECT_NE(type_of(frame), "leave");
  // The wait is cut to 50 ms because the event is expected not to come, and a passing run has to
  // sit through all of it.
  EXPECT_FALSE(a.log->wait_for<events::Closed>(0, 50ms));  // no Closed: nobody left
}

// Occupies every thread of a runtime, so that nothing of a client runs until it is let go.
class HoldThreads {
 public:
  // Posts one blocking task per thread. The count must equal the number of threads of the runtime:
  // with fewer tasks a thread stays free to run the client, and with more the constructor never
  // returns, because the extra task finds no thread to enter on.
  HoldThreads(Runtime& rt, int threads) : entered_(threads) {
    // One promise has to release several waiters, so the future is shared. Each task holds its own
    // copy and does not reach into this object while waiting.
    std::shared_future<void> go = go_.get_future().share();
    for (int i = 0; i < threads; ++i)
      boost::asio::post(rt.executor(), [this, go] {
        // Counting down before the wait lets the constructor return once every task is sitting on
        // its thread, and not merely queued.
        entered_.count_down();
        go.wait();
      });
    entered_.wait();
  }
  // Releases all the tasks at once, so the threads are held exactly as long as the object is in
  // scope.
  ~HoldThreads() { go_.set_value(); }

 private:
  std::latch entered_;
  std::promise<void> go_;
};

TEST(SignalingDriver, DroppedClientLeavesQueuedCommandsUnhandled) {
  // The two threads must match the count given to HoldThreads below.
  Runtime rt(2);
  auto server = serve(rt);
  const std::string ida = participant(1).id, idb = participant(2).id;
  struct Row {
    std::string name;
    bool connected;
  };
  // The offline row is allowed no reconnects and dials a dead port, so it gives up after one
  // failure. The connected row has a live socket on which a leave frame could really go out.
  for (const Row& r : {Row{"offline", false}, Row{"connected", true}}) {
    auto a = r.connected ? start_client(rt, server->url(), 1, fast_policy(0.01))
                         : start_client(rt, ws_url(free_port(rt)), 1, fast_policy(0.01), {}, 0);
    // The client has to settle first, since its log is compared with this snapshot after the drop.
    ASSERT_TRUE(r.connected ? a.log->wait_for(presence_of({ida})) : a.log->wait_for<events::GaveUp>()) << r.name;
    const auto before = a.log->names();
    {
      // While both threads are held, the send, the leave and the drop of the last reference pile
      // up together. The driver therefore finds its client gone when it runs again, with both
      // commands still waiting.
      HoldThreads hold(rt, 2);
      // This succeeds with every runtime thread blocked, so the checks in send run on the caller's
      // thread and just the queued frame waits for the driver.
      ASSERT_TRUE(a.client->send(offer(kRoom, ida, idb))) << r.name;
      a.client->leave();  // handled, it would send a leave frame or close with Closed
      a.client.reset();
    }
    EXPECT_FALSE(a.log->wait_for<events::Closed>()) << r.name;  // the log ends with the driver
    EXPECT_EQ(a.log->names(), before) << r.name;
    if (r.connected) {
      // Once the server has let the connection go, every frame it sent has arrived.
      for (int i = 0; i < 20000 && !server->members(kRoom).empty(); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(server->members(kRoom).empty()) << r.name;
      // The queued offer and leave must both be missing here, so nothing but a join may have
      // reached the server.
      for (const auto& frame : server->received(ida)) EXPECT_EQ(type_of(frame), "join") << r.name;
    }
  }
}

TEST(SignalingDriver, LeaveWhileOfflineClosesAtOnce) {
  Runtime rt;
  auto a = start_client(rt, ws_url(free_port(rt)), 1, fast_policy(0.01), {}, 0);
  ASSERT_TRUE(a.log->wait_for<events::GaveUp>());
  // The event can reach the log before the state is published.
  for (int i = 0; i < 5000 && a.client->state() != ConnectionState::Offline; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a.client->state(), ConnectionState::Offline);
  a.client->leave();
  wait_closed(rt, a.client);
  ASSERT_TRUE(a.log->wait_for<events::Closed>());  // the log may lag the published state
  // With no socket there is nobody to send a leave to, so Closed follows GaveUp directly, without
  // a second Disconnected.
  EXPECT_EQ(a.log->names(), (std::vector<std::string>{"Dialling", "Disconnected", "GaveUp", "Closed"}));
}

TEST(SignalingDriver, ServerNoticesAndUnreadableFrames) {
  Runtime rt;
  auto server = serve(rt);
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  const std::string ida = participant(1).id;
  ASSERT_TRUE(a.log->wait_for(presence_of({ida})));
  // The text is placed between the quotes without escaping, so it must not contain quotes or
  // backslashes.
  auto error = [](std::string_view text) {
    return std::string(R"({"type":"error","roomId":"ABCDEFGHJK23","error":")") + std::string(text) + "\"}";
  };
  struct Row {
    std::string frame;
    ServerNotice notice;
  };
  // Notices are recognised by the server's wording. The last row differs in case from the message
  // that ends the client further down, and it counts as Other.
  const Row rows[] = {{error("Signaling capacity reached"), ServerNotice::Rejected},
                      {error("Participant is already connected"), ServerNotice::Rejected},
                      {error("Invalid JSON message: eof"), ServerNotice::InvalidJson},
                      {error("room is full"), ServerNotice::Other}};
  std::size_t from = a.log->events().size();
  for (const auto& r : rows) {
    ASSERT_TRUE(server->send_raw(kRoom, ida, r.frame));
    auto at = a.log->wait_for<events::Notice>(from);
    ASSERT_TRUE(at) << r.frame;
    EXPECT_EQ(std::get<events::Notice>(a.log->at(*at)).notice, r.notice) << r.frame;
    // Moving the start past the event just seen ties each wait to its own row. The first two rows
    // give the same notice, so without this the second would be satisfied by the first.
    from = *at + 1;
  }
  // None of these errors ends the connection, unlike the full-room message below.
  EXPECT_EQ(a.client->state(), ConnectionState::Connected);

  // The closing brace is missing, so the parser reaches the end of the input too early, which is
  // the Eof class expected below. The frame is dropped and the socket stays in use.
  ASSERT_TRUE(server->send_raw(kRoom, ida, R"({"type":"presence")"));
  auto dropped = a.log->wait_for<events::FrameDropped>(from);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(std::get<events::FrameDropped>(a.log->at(*dropped)).error,
            proto::ProtocolError::malformed_json(proto::JsonErrorClass::Eof));

  ASSERT_TRUE(server->send_raw(kRoom, ida, error("Room is full (5 of 5)")));
  ASSERT_TRUE(a.log->wait_for<events::Terminal>(from));
  wait_closed(rt, a.client);
  // The log is searched after the client has closed, so a reconnect scheduled at any point before
  // that would be found.
  for (const auto& e : a.log->events()) EXPECT_FALSE(std::holds_alternative<events::ReconnectScheduled>(e));
}

TEST(SignalingDriver, NetworkChangeInsideTheRedialGapIsIgnored) {
  Runtime rt;
  auto server = serve(rt);
  SignalingPolicy policy = fast_policy(0.01);
  policy.redial_gap = 1000s;  // 10 s once scaled
  qev::log::Capture cap;
  auto a = start_client(rt, server->url(), 1, policy);
  ASSERT_TRUE(a.log->wait_for<events::Connected>());
  a.client->network_changed();
  // A command queued after it is handled after it: once it is, the first was judged.
  ASSERT_TRUE(a.client->set_participant(participant(1)));
  // The first three entries are Dialling, Connected and the Inbound presence of the first join.
  // Searching from index 3 therefore finds the answer to the join sent by set_participant.
  ASSERT_TRUE(a.log->wait_for(presence_of({participant(1).id}), 3));
  EXPECT_TRUE(cap.contains_message("network event ignored: the last dial is younger than the redial gap"));
  // A single upgrade on the server confirms that the ignored event led to no second dial.
  EXPECT_EQ(server->upgrades(), 1u);
}

TEST(SignalingDriver, NetworkChangeRedialsWithTheSameToken) {
  Runtime rt;
  auto server = serve(rt);
  SignalingPolicy policy = fast_policy(0.01);
  // Without a gap, a network change right after a dial is acted on at once.
  policy.redial_gap = 0s;
  auto a = start_client(rt, server->url(), 1, policy);
  auto first = a.log->wait_for<events::Connected>();
  ASSERT_TRUE(first);
  a.client->network_changed();
  auto gone = a.log->wait_for<events::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<events::Disconnected>(a.log->at(*gone)).reason, DisconnectReason::of(DisconnectKind::NetworkChanged));
  ASSERT_TRUE(a.log->wait_for<events::Connected>(*gone));
  const auto tokens = server->resume_tokens();
  // One client has dialled twice, so two entries are expected. Their being equal shows that the
  // token belongs to the client and not to a socket.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(a.client->socket_id(), 2u);
}

TEST(SignalingDriver, NewParticipantIsAnnouncedWithAFreshJoin) {
  Runtime rt;
  auto server = serve(rt);
  TwoClients two(rt, server->url(), 0.01);
  auto& [a, b, ida, idb] = two;
  ASSERT_TRUE(two.both_listed(*b.log));

  auto muted = participant(1);
  muted.isMuted = true;
  ASSERT_TRUE(a.client->set_participant(muted));
  EXPECT_TRUE(b.log->wait_for([&](const SignalingEvent& e) {
    auto* in = std::get_if<events::Inbound>(&e);
    // The participant list is dereferenced below, so envelopes of other types have to be turned
    // away first.
    if (!in || in->envelope.type != proto::EnvelopeType::Presence) return false;
    for (const auto& p : *in->envelope.participants)
      if (p.id == ida && p.isMuted) return true;
    return false;
  }));
  // The participant may change its details but not its id, so another person's record is refused.
  EXPECT_EQ(a.client->set_participant(participant(3)).error().kind, SignalingErrorKind::Malformed);
}

TEST(SignalingDriver, SendChecks) {
  Runtime rt;
  // No server is needed, as send judges an envelope before it is queued and takes valid ones while
  // offline.
  auto a = start_client(rt, ws_url(free_port(rt)), 1, fast_policy(0.01), {}, 0);
  const std::string ida = participant(1).id, idb = participant(2).id;

  proto::Envelope presence;
  presence.type = proto::EnvelopeType::Presence;
  presence.roomId = kRoom;
  presence.participants = std::vector<proto::Participant>{participant(2)};
  // Presence and join are refused for their type, even when well formed. A changed participant is
  // announced through set_participant instead.
  EXPECT_EQ(a.client->send(presence).error().kind, SignalingErrorKind::NotQueueable);
  EXPECT_EQ(a.client->send(proto::Envelope::join(kRoom, participant(1))).error().kind, SignalingErrorKind::NotQueueable);

  // The room compares without regard to case, but a lower-case room id is not a room id.
  EXPECT_EQ(a.client->send(offer("abcdefghjk23", ida, idb)).error(),
            SignalingError::frame_error(proto::ProtocolError::invalid_field("roomId")));
  // This room id is well formed but names another room, so the error is Malformed and not the
  // frame error of the line above.
  EXPECT_EQ(a.client->send(offer("ABCDEFGHJK24", ida, idb)).error().kind, SignalingErrorKind::Malformed);
  // The sender must be this participant, byte for byte.
  EXPECT_EQ(a.client->send(offer(kRoom, idb, ida)).error().kind, SignalingErrorKind::Malformed);
  // The id must contain at least one letter for this to test anything, since digits have no upper
  // case.
  auto shouted = offer(kRoom, ida, idb);
  for (auto& c : *shouted.from) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(a.client->send(shouted).error().kind, SignalingErrorKind::Malformed);
  EXPECT_TRUE(a.client->send(offer(kRoom, ida, idb)));
  EXPECT_TRUE(a.client->send(proto::Envelope::leave(kRoom, ida)));
}

TEST(SignalingDriver, ReactionQueuedWhileReconnectingIsNeverSent) {
  Runtime rt;
  auto server = serve(rt);
  const std::uint16_t port = server->port();
  SignalingPolicy policy = fast_policy(0.01);
  // The many attempts keep the client in its reconnect loop until the server is back.
  auto a = start_client(rt, server->url(), 1, policy, {}, 1000);
  const std::string ida = participant(1).id;
  ASSERT_TRUE(a.log->wait_for<events::Connected>());
  server->stop();
  server.reset();
  auto waiting = a.log->wait_for<events::ReconnectScheduled>();
  ASSERT_TRUE(waiting);

  proto::ReactionPayload r{"r1", sealed(3), "2024-01-01T00:00:00.000Z"};
  proto::Envelope reaction;
  reaction.type = proto::EnvelopeType::Reaction;
  reaction.roomId = kRoom;
  reaction.from = ida;
  reaction.reaction = r;
  // The reaction is accepted without an error even though it will be discarded, so the sender gets
  // no sign of it from the result.
  ASSERT_TRUE(a.client->send(reaction));
  // The offer is queued after the reaction as a marker. When it arrives directly behind the join,
  // the reaction has been dropped and is not merely late.
  ASSERT_TRUE(a.client->send(offer(kRoom, ida, participant(2).id)));

  server = serve(rt, port);
  ASSERT_TRUE(a.log->wait_for<events::Connected>(*waiting));
  const auto got = server->wait_received(ida, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(type_of(got[0]), "join");
  EXPECT_EQ(type_of(got[1]), "offer");
}

}  // namespace
}  // namespace qev::signal
