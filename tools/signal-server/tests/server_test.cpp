// The loopback server's own rules: who may dial, who may speak as whom, resumes.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/log/capture.hpp"
#include "raw_client.hpp"
#include "server_support.hpp"

namespace qev::signal_server {
namespace {

using namespace qev::signal::testing;
using namespace qev::signal_server::testing;

TEST(SignalServer, DialsWithoutValidRoomOrParticipantAreRefused) {
  Runtime rt;
  auto server = serve(rt);
  const std::string rows[] = {
      "/room/abc?participantId=" + participant(1).id,
      "/room/" + std::string(kRoom) + "?participantId=XYZ",
      "/room/" + std::string(kRoom),
      "/rooms/" + std::string(kRoom) + "?participantId=" + participant(1).id,
  };
  for (const auto& target : rows) {
    RawClient c(server->port(), target);
    EXPECT_TRUE(c.handshake_error()) << target;
    EXPECT_EQ(c.status(), 400u) << target;
  }
  RawClient prefixed(server->port(),
                     "/api/room/" + std::string(kRoom) + "?participantId=" + participant(1).id);
  EXPECT_FALSE(prefixed.handshake_error());
}

TEST(SignalServer, NobodySpeaksAsAnother) {
  Runtime rt;
  auto server = serve(rt);
  auto b = start_client(rt, server->url(), 2, fast_policy(0.01));
  const auto mallory = participant(1);
  const std::string idb = participant(2).id, idc = participant(3).id;
  ASSERT_TRUE(b.log->wait_for(presence_of({idb})));

  RawClient raw(server->port(), target_for(mallory));
  ASSERT_FALSE(raw.handshake_error());
  raw.send(proto::Envelope::join(kRoom, mallory).to_json().value());
  EXPECT_NE(raw.read().find("\"presence\""), std::string::npos);
  ASSERT_TRUE(b.log->wait_for(presence_of({mallory.id, idb})));

  raw.send(offer(kRoom, idc, idb).to_json().value());  // claims to be someone else
  EXPECT_EQ(
      raw.read(),
      R"({"type":"error","roomId":"ABCDEFGHJK23","error":"Sender does not match this connection"})");
  raw.send("{not json");
  EXPECT_EQ(raw.read(),
            R"({"type":"error","roomId":"ABCDEFGHJK23","error":"Invalid JSON message"})");
  const auto genuine = offer(kRoom, mallory.id, idb, "v=1");
  raw.send(genuine.to_json().value());

  auto got = b.log->wait_for([](const signal::SignalingEvent& e) {
    auto* in = std::get_if<signal::events::Inbound>(&e);
    return in && in->envelope.type == proto::EnvelopeType::Offer;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<signal::events::Inbound>(b.log->at(*got)).envelope,
            genuine);  // only the genuine one
}

TEST(SignalServer, SameParticipantResumesOnlyWithItsToken) {
  Runtime rt;
  auto server = serve(rt);
  const auto p = participant(1);
  RawClient first(server->port(), target_for(p), "token-1");
  first.send(proto::Envelope::join(kRoom, p).to_json().value());
  first.read();  // presence

  RawClient other(server->port(), target_for(p), "token-2");
  EXPECT_EQ(
      other.read(),
      R"({"type":"error","roomId":"ABCDEFGHJK23","error":"Participant is already connected"})");

  RawClient resumed(server->port(), target_for(p), "token-1");
  resumed.send(proto::Envelope::join(kRoom, p).to_json().value());
  EXPECT_NE(resumed.read().find("\"presence\""), std::string::npos);
  EXPECT_THROW(first.read(), boost::system::system_error);  // the old connection was dropped
  EXPECT_EQ(server->members(kRoom), std::vector<std::string>{p.id});
}

TEST(SignalServer, AConnectionThatAnswersPingsOutlivesTheIdleLimit) {
  Runtime rt;
  ServerOptions o;
  o.idle_timeout = 2s;
  auto server = SignalServer::start(rt.executor(), o).value();
  const auto p = participant(1);
  RawClient c(server->port(), target_for(p), "t");
  c.send(proto::Envelope::join(kRoom, p).to_json().value());
  c.read();  // presence
  // The client sends nothing of its own; while it reads it answers the server's pings.
  EXPECT_THROW(c.read(5s), std::runtime_error);  // no frame, and no close
  EXPECT_EQ(server->members(kRoom), std::vector<std::string>{p.id});
}

// A peer that accepts one WebSocket after another and pings each every
// `period` until it goes; unlike the server it never drops a client that is
// slow to answer, so a loaded machine cannot end the connection under the test.
class Pinger {
 public:
  Pinger(boost::asio::any_io_executor ex, std::chrono::milliseconds period)
      : strand_(boost::asio::make_strand(ex)),
        acceptor_(strand_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        period_(period) {
    boost::asio::co_spawn(strand_, serve(), boost::asio::detached);
  }
  ~Pinger() {
    boost::asio::post(strand_, [a = &acceptor_] { a->close(); });
    done_.get_future().wait();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      std::shared_ptr<ws::WebSocket> peer = ws::plain_websocket(std::move(socket));
      if (co_await peer->read_request({}) || co_await peer->accept()) continue;
      boost::asio::co_spawn(strand_, drain(peer), boost::asio::detached);
      boost::asio::co_spawn(strand_, ping(peer, period_), boost::asio::detached);
    }
    done_.set_value();
  }
  // Takes the pongs; ends with the client.
  static boost::asio::awaitable<void> drain(std::shared_ptr<ws::WebSocket> peer) {
    while (!(co_await peer->read()).error) {
    }
  }
  static boost::asio::awaitable<void> ping(std::shared_ptr<ws::WebSocket> peer,
                                           std::chrono::milliseconds period) {
    boost::asio::steady_timer timer(peer->executor());
    while (!co_await peer->ping()) {
      timer.expires_after(period);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    peer->close_socket();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds period_;
  std::promise<void> done_;
};

// A test client's read that gives up must give up even when a ping is on its
// way (a read that has taken one goes on to answer it and to read again).
// Pings come every millisecond, so many of the give-ups meet one.
TEST(SignalServer, TestClientReadGivesUpWhilePingsArrive) {
  Runtime rt;
  Pinger pinger(rt.executor(), std::chrono::milliseconds(1));
  for (int i = 0; i < 30; ++i) {
    RawClient c(pinger.port(), target_for(participant(i + 1)));
    ASSERT_FALSE(c.handshake_error());
    // Nothing but pings ever comes: each read gives up, and the connection stays.
    for (int k = 0; k < 3; ++k)
      EXPECT_THROW(c.read(std::chrono::milliseconds(25)), std::runtime_error);
  }
}

TEST(SignalServer, ConnectionWithoutTokenNeverReplacesAnother) {
  Runtime rt;
  auto server = serve(rt);
  const auto p = participant(1);
  // The first connection of each row has no token (or an empty one); so has the second.
  const std::optional<std::string> rows[] = {std::nullopt, std::string()};
  for (const auto& token : rows) {
    SCOPED_TRACE(token ? "empty token" : "no token header");
    RawClient first(server->port(), target_for(p), token);
    first.send(proto::Envelope::join(kRoom, p).to_json().value());
    EXPECT_NE(first.read().find("\"presence\""), std::string::npos);

    for (const auto& second_token : rows) {
      RawClient second(server->port(), target_for(p), second_token);
      EXPECT_EQ(
          second.read(),
          R"({"type":"error","roomId":"ABCDEFGHJK23","error":"Participant is already connected"})");
    }
    // The first connection is still the participant's: it leaves, and the room empties.
    first.send(proto::Envelope::leave(kRoom, p.id).to_json().value());
    EXPECT_THROW(first.read(), boost::system::system_error);
    EXPECT_TRUE(server->members(kRoom).empty());
  }
}

TEST(SignalServer, RelayLogShowsTypeSizeAndShortIdsOnly) {
  Runtime rt;
  qev::log::Capture cap;
  auto server = serve(rt);
  auto a = start_client(rt, server->url(), 1, fast_policy(0.01));
  auto b = start_client(rt, server->url(), 2, fast_policy(0.01));
  const auto pa = participant(1), pb = participant(2);
  ASSERT_TRUE(a.log->wait_for(presence_of({pa.id, pb.id})));
  ASSERT_TRUE(a.client->send(offer(kRoom, pa.id, pb.id, "v=0 o=secret-sdp")));
  ASSERT_TRUE(b.log->wait_for([](const signal::SignalingEvent& e) {
    auto* in = std::get_if<signal::events::Inbound>(&e);
    return in && in->envelope.type == proto::EnvelopeType::Offer;
  }));

  bool offer_line = false;
  for (const auto& e : cap.events_for("qev_signal_server")) {
    for (const auto& f : e.fields) {
      const std::string v = e.value(f.name).value_or("");
      for (const auto& secret :
           {pa.id, pb.id, pa.displayName, pb.displayName, std::string("secret-sdp")})
        EXPECT_EQ(v.find(secret), std::string::npos) << e.message << ": " << f.name << "=" << v;
    }
    if (e.message == "frame from participant" && e.value("type") == "offer") {
      offer_line = true;
      EXPECT_EQ(e.value("from"), pa.id.substr(0, 6) + "-");
      EXPECT_EQ(e.value("to"), pb.id.substr(0, 6) + "-");
      EXPECT_TRUE(e.value("bytes"));
    }
  }
  EXPECT_TRUE(offer_line);
}

// Runs `call` on a thread of its own (or, with `io`, as a handler on the only
// thread of that runtime) and tells whether it returned. A call that never
// returns is left behind with what it holds, so the test can still report.
bool returns(const std::function<void()>& call,
             std::shared_ptr<boost::asio::io_context> io = nullptr) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread t;
  if (io) {
    boost::asio::post(*io, [call, done] {
      call();
      done->set_value();
    });
    t = std::thread([io] { io->run(); });
  } else {
    t = std::thread([call, done] {
      call();
      done->set_value();
    });
  }
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// Silence ends a connection, not its age: a client that only pings, as a
// client in a quiet call does, stays well past the idle limit; one that says
// nothing goes soon after it.
TEST(SignalServer, IdleLimitCountsSilenceNotAge) {
  Runtime rt;
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(1000);
  auto server = SignalServer::start(rt.executor(), options).value();
  RawClient pinger(server->port(), target_for(participant(1)));
  RawClient silent(server->port(), target_for(participant(2)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NO_THROW(pinger.ping()) << "a pinging client was dropped";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pinger.send("{}");
  EXPECT_NO_THROW(pinger.read());  // the answer to a bad frame: still connected
  EXPECT_THROW(silent.read(std::chrono::seconds(10)), boost::system::system_error);
}

TEST(SignalServer, StopWaitsForNothing) {
  // A runtime that never runs: the listener still closes at once.
  auto idle = std::make_shared<boost::asio::io_context>();
  std::shared_ptr<SignalServer> first = SignalServer::start(idle->get_executor(), {}).value();
  const std::uint16_t port = first->port();
  ASSERT_TRUE(returns([first] { first->stop(); }));
  ServerOptions same_port;
  same_port.port = port;
  EXPECT_TRUE(SignalServer::start(idle->get_executor(), same_port));

  // The only io thread stops and destroys the server while it has a connection.
  auto io = std::make_shared<boost::asio::io_context>(1);
  auto server = std::make_shared<std::unique_ptr<SignalServer>>(
      SignalServer::start(io->get_executor(), {}).value());
  auto client = std::async(std::launch::async, [port = (*server)->port()] {
    RawClient c(port, target_for(participant(1)));
    EXPECT_THROW(c.read(), boost::system::system_error);  // dropped by the stop
  });
  std::thread upgrade_runner([io, server] {
    while ((*server)->upgrades() == 0) io->run_one_for(std::chrono::milliseconds(10));
  });
  upgrade_runner.join();
  EXPECT_TRUE(returns(
      [server] {
        (*server)->stop();
        server->reset();
      },
      io));
  client.get();
}

}  // namespace
}  // namespace qev::signal_server
