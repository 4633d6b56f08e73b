// The client against the loopback signaling server over plain WebSockets.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "qev/log/capture.hpp"
#include "server_support.hpp"

namespace qev::signal {
namespace {

using namespace testing;
using signal_server::Behaviour;
using signal_server::SignalServer;

// Any other event alternative yields false, so this can serve as a predicate over a log of mixed
// events. The reason is compared as a whole value, which lets a caller ask for one exact HTTP
// status.
bool is_disconnect(const SignalingEvent& e, DisconnectReason r) {
  auto* d = std::get_if<events::Disconnected>(&e);
  return d && d->reason == r;
}

TEST(SignalingClient, TwoClientsJoinSeePresenceAndExchangeEnvelopes) {
  Runtime rt;
  auto server = serve(rt);
  TwoClients two(rt, server->url(), 1.0);
  auto& [a, b, ida, idb] = two;

  // Both logs must list both participants before anything is sent, so that neither envelope goes
  // to someone who has not joined yet. Each client learns of the other through its own presence
  // message, hence the two waits.
  ASSERT_TRUE(two.both_listed(*a.log));
  ASSERT_TRUE(two.both_listed(*b.log));
  EXPECT_EQ(a.log->names().at(0), "Dialling");
  EXPECT_EQ(a.log->names().at(1), "Connected");
  EXPECT_EQ(a.client->state(), ConnectionState::Connected);

  // The offer is kept so that the receiving side can compare the whole envelope with it, not just
  // its type. The CRLF line ends inside the text have to survive the JSON round trip for that
  // comparison to hold.
  const auto sent = offer(kRoom, ida, idb, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
  ASSERT_TRUE(a.client->send(sent));
  ASSERT_TRUE(b.client->send(ice(kRoom, idb, ida, "candidate:1 1 udp 1 127.0.0.1 9 typ host")));
  auto got = b.log->wait_for([&](const SignalingEvent& e) {
    auto* in = std::get_if<events::Inbound>(&e);
    return in && in->envelope == sent;
  });
  EXPECT_TRUE(got);
  // The opposite direction is matched by type and sender alone, which is enough here because b
  // sends a single ICE envelope.
  EXPECT_TRUE(a.log->wait_for([&](const SignalingEvent& e) {
    auto* in = std::get_if<events::Inbound>(&e);
    return in && in->envelope.type == proto::EnvelopeType::Ice && in->envelope.from == idb;
  }));

  // Each dial carried its client's resume token: 32 lower-case hex characters.
  const auto tokens = server->resume_tokens();
  // The server records one token per dial, so exactly two entries also mean that neither client
  // had to redial during the exchange.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  for (const auto& t : tokens) EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  // The join frame went first on the socket.
  EXPECT_NE(server->received(ida).at(0).find("\"type\":\"join\""), std::string::npos);
}

TEST(SignalingClient, ServerRestartReconnectsWithBackOffAndTheSameResumeToken) {
  Runtime rt;
  auto server = serve(rt);
  // Port and address are copied out now because the server object is destroyed below, while its
  // successor has to listen where the clients keep redialling.
  const std::uint16_t port = server->port();
  const std::string url = server->url();
  auto a = start_client(rt, url, 1, fast_policy(0.01));
  auto b = start_client(rt, url, 2, fast_policy(0.01));
  const std::string ida = participant(1).id, idb = participant(2).id;
  ASSERT_TRUE(a.log->wait_for(presence_of({ida, idb})));
  ASSERT_TRUE(b.log->wait_for(presence_of({ida, idb})));
  // The token list belongs to the server object, so it is saved before that object goes.
  const auto first_tokens = server->resume_tokens();

  server->stop();
  server.reset();
  // Back-off: the first reconnect uses the delay of attempt 0, later ones grow.
  for (auto* log : {a.log.get(), b.log.get()}) {
    auto gone = log->wait_for<events::Disconnected>();
    ASSERT_TRUE(gone);
    // Attempt 2 is scheduled after the first redial has failed as well, so waiting for it proves
    // that the clients kept trying while nobody listened.
    auto second = log->wait_for(
        [](const SignalingEvent& e) {
          auto* r = std::get_if<events::ReconnectScheduled>(&e);
          return r && r->attempt == 2;
        },
        *gone);
    ASSERT_TRUE(second);
    // wait_for yields an index into the log. Searching from the disconnect finds the earliest
    // scheduled reconnect after it, which must exist because a later one has just been seen.
    auto first = std::get<events::ReconnectScheduled>(log->at(*log->wait_for<events::ReconnectScheduled>(*gone)));
    EXPECT_EQ(first.attempt, 1u);
    // The event carries the delay before scaling. Attempt 0 has a base of 500 ms and a jitter
    // factor from 0.8 up to 1.2, hence 400 to 600 ms, although the client really waits about a
    // hundredth of that.
    EXPECT_GE(first.delay, 400ms);
    EXPECT_LT(first.delay, 600ms);
    // The base doubles to 1 s for the next attempt, and the lowest jitter factor of 0.8 leaves 800
    // ms.
    EXPECT_GE(std::get<events::ReconnectScheduled>(log->at(*second)).delay, 800ms);
  }

  server = serve(rt, port);
  // Events before this index are skipped, as the presence logged before the restart would
  // otherwise satisfy the wait.
  const std::size_t before_a = a.log->events().size();
  ASSERT_TRUE(a.log->wait_for(presence_of({ida, idb}), before_a));
  ASSERT_TRUE(b.log->wait_for(presence_of({ida, idb})));
  EXPECT_EQ(a.client->state(), ConnectionState::Connected);
  // The restarted server saw the same token from each client.
  auto again = server->resume_tokens();
  // The clients reconnect in no fixed order, so both lists are sorted before they are compared.
  std::sort(again.begin(), again.end());
  auto before = first_tokens;
  std::sort(before.begin(), before.end());
  EXPECT_EQ(again, before);
}

TEST(SignalingClient, SixthClientGetsRoomFull) {
  Runtime rt;
  auto server = serve(rt);
  std::vector<Started> five;
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    // The vector keeps the clients alive. Dropping the last reference to a client ends its
    // connection, which would free a place in the room.
    five.push_back(start_client(rt, server->url(), i, fast_policy(0.01)));
    ids.push_back(participant(i).id);
    // Each client is connected before the next one dials, so the sixth is certain to be the one
    // that finds the room full.
    ASSERT_TRUE(five.back().log->wait_for<events::Connected>());
  }
  ASSERT_TRUE(five[0].log->wait_for(presence_of(ids)));

  // Capturing starts here, after the five have joined, and covers the whole life of the sixth
  // client.
  qev::log::Capture cap;
  auto sixth = start_client(rt, server->url(), 6, fast_policy(0.01));
  auto terminal = sixth.log->wait_for<events::Terminal>();
  ASSERT_TRUE(terminal);
  EXPECT_EQ(std::get<events::Terminal>(sixth.log->at(*terminal)).error.kind, SignalingErrorKind::RoomFull);
  // The exact list shows that the refusal does not count as a connection and that no reconnect was
  // scheduled, although a frame did arrive on the socket.
  EXPECT_EQ(sixth.log->names(), (std::vector<std::string>{"Dialling", "Terminal"}));
  EXPECT_TRUE(cap.contains_message("terminal error from the server, no reconnect"));

  // The Terminal event can be logged before the closed state is published, so the state is read
  // after wait_closed has finished. The future blocks the test thread while the coroutine runs on
  // the runtime.
  boost::asio::co_spawn(rt.executor(), sixth.client->wait_closed(), boost::asio::use_future).get();
  EXPECT_EQ(sixth.client->state(), ConnectionState::Closed);
  // This offer names the right room and sender, so the closed client is what gets it refused.
  auto refused = sixth.client->send(offer(kRoom, participant(6).id, ids[0]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SignalingErrorKind::Closed);
  EXPECT_EQ(server->members(kRoom).size(), 5u);
}

TEST(SignalingClient, RefusedUpgradeIsReportedWithItsStatusAndBacksOff) {
  Runtime rt;
  auto server = serve(rt);
  // The behaviour is set before the client starts, or the first dial could still be answered
  // normally.
  server->set_behaviour(Behaviour::RefuseUpgrade, 403);
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  auto scheduled = a.log->wait_for<events::ReconnectScheduled>();
  ASSERT_TRUE(scheduled);
  // The scaled back-off is a few milliseconds: the next dial may already be logged.
  auto names = a.log->names();
  ASSERT_GE(names.size(), 3u);
  names.resize(3);
  EXPECT_EQ(names, (std::vector<std::string>{"Dialling", "Disconnected", "ReconnectScheduled"}));
  // The status from the server's refusal is kept in the disconnect reason, so a 403 can be told
  // from a plain network failure.
  EXPECT_TRUE(is_disconnect(a.log->at(1), DisconnectReason::http(403)));
  EXPECT_EQ(std::get<events::ReconnectScheduled>(a.log->at(2)).attempt, 1u);
}

TEST(SignalingClient, SilentServerEndsTheSocketAsIdle) {
  Runtime rt;
  auto server = serve(rt);
  server->set_behaviour(Behaviour::SilentAfterUpgrade);
  // Scaled by 0.01: a ping every 200 ms, idle after 400 ms of silence.
  const auto t0 = std::chrono::steady_clock::now();
  // The clock was read before the client started, so the measured time includes the dial and can
  // only be longer than the silence itself. That makes the 400 ms lower bound below reliable.
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  auto idle = a.log->wait_for(
      [](const SignalingEvent& e) { return is_disconnect(e, DisconnectReason::of(DisconnectKind::Idle)); });
  ASSERT_TRUE(idle);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(a.log->names().at(0), "Dialling");
  EXPECT_EQ(a.log->names().at(1), "Disconnected");  // never Connected: nothing arrived
}

TEST(SignalingClient, PingsKeepAQuietServerAliveThroughItsPongs) {
  Runtime rt;
  auto server = serve(rt);
  // Scaled by 0.01: a ping every 200 ms, idle after 400 ms; the server answers
  // pings with pongs and says nothing else after the presence.
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  ASSERT_TRUE(a.log->wait_for<events::Connected>());
  const auto t0 = std::chrono::steady_clock::now();
  while (server->pings() < 5 && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(20ms);
  EXPECT_GE(server->pings(), 5u);
  // Five pings have four intervals between them, 4 * 200 ms = 800 ms. That is twice the idle
  // limit, so a client that ignored pongs would have been disconnected by now.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);  // not faster than the interval
  EXPECT_EQ(a.client->state(), ConnectionState::Connected);
  // Pongs keep the socket alive without leaving an event of their own; the one Inbound is the
  // presence.
  EXPECT_EQ(a.log->names(), (std::vector<std::string>{"Dialling", "Connected", "Inbound"}));
}

TEST(SignalingClient, OversizedMessageEndsTheSocket) {
  Runtime rt;
  auto server = serve(rt);
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  ASSERT_TRUE(a.log->wait_for<events::Connected>());
  // The message is 256 * 1024 + 1 bytes long. It is not JSON either, but an unreadable frame of
  // ordinary size is merely reported as FrameDropped and leaves the socket open, so a disconnect
  // points to the size.
  ASSERT_TRUE(server->send_raw(kRoom, participant(1).id, std::string(262145, 'x')));
  EXPECT_TRUE(a.log->wait_for(
      [](const SignalingEvent& e) { return is_disconnect(e, DisconnectReason::of(DisconnectKind::Io)); }));
}

TEST(SignalingClient, UnansweredUpgradeEndsAsHandshakeTimeout) {
  Runtime rt;
  auto server = serve(rt);
  server->set_behaviour(Behaviour::NeverAnswer);
  auto policy = fast_policy(0.01);
  policy.handshake_timeout = std::chrono::seconds(10);  // scaled: a 100 ms limit
  auto a = start_client(rt, server->url(), 1, policy);
  // The 100 ms handshake limit runs out well before the 400 ms idle time, and it has a kind of its
  // own, so the two timeouts can be told apart in the log.
  EXPECT_TRUE(a.log->wait_for(
      [](const SignalingEvent& e) { return is_disconnect(e, DisconnectReason::of(DisconnectKind::HandshakeTimeout)); }));
}

}  // namespace
}  // namespace qev::signal
