// The socket task's handshake limit against an upgrade that completes at the
// very moment the limit passes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/asio/websocket.hpp"
#include "socket.hpp"
#include "support.hpp"

namespace qev::signal::impl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts one WebSocket, holding its upgrade answer until told to send it,
// then greets the client and stays until the client goes.
class HeldUpgradeServer {
 public:
  HeldUpgradeServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldUpgradeServer() {
    if (!answer_sent_) answer_.set_value();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::future<std::chrono::steady_clock::time_point> request_seen() { return request_seen_.get_future(); }
  void answer() {
    answer_sent_ = true;
    answer_.set_value();
    answered_.get_future().wait();
  }

 private:
  asio::awaitable<void> serve() {
    auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto ws = ws::plain_websocket(std::move(socket));
    auto ec = co_await ws->read_request({});
    request_seen_.set_value(std::chrono::steady_clock::now());
    if (ec) co_return;
    answer_.get_future().wait();
    ec = co_await ws->accept();
    if (!ec) ec = co_await ws->write("hello", true);
    answered_.set_value();
    while (!ec) ec = (co_await ws->read()).error;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<std::chrono::steady_clock::time_point> request_seen_;
  std::promise<void> answer_;
  std::promise<void> answered_;
  bool answer_sent_ = false;
  std::thread thread_;
};

std::string name_of(const SocketEvent& e) {
  if (std::holds_alternative<socket_event::Opened>(e.what)) return "Opened";
  if (auto* t = std::get_if<socket_event::Text>(&e.what)) return "Text(" + t->text + ")";
  if (std::holds_alternative<socket_event::Written>(e.what)) return "Written";
  return "Ended(" + std::string(text(std::get<socket_event::Ended>(e.what).reason)) + ")";
}

// The completed upgrade and the expired limit are both waiting when the task
// next runs: it either opens and stays open, or reports HandshakeTimeout; it
// never opens and then drops the socket it just opened.
TEST(SignalingSocket, UpgradeCompletingAsTheLimitPassesIsDecidedOnce) {
  HeldUpgradeServer server;
  auto request_seen = server.request_seen();

  asio::io_context io;  // run by hand: nothing runs while both become ready
  auto work = asio::make_work_guard(io);
  auto [writer_tx, writer_rx] = make_queue<WriterItem>();
  auto [events_tx, events_rx] = make_queue<SocketEvent>();
  SocketTaskInput in;
  in.socket_id = 1;
  in.target = build_dial_target(parse_server_address("ws://127.0.0.1:" + std::to_string(server.port())).value(),
                                testing::kRoom, testing::participant(1));
  in.resume_token = SensitiveText(std::string(32, 'a'));
  in.policy.handshake_timeout = 300ms;
  in.writer = std::move(writer_rx);
  in.events = std::move(events_tx);
  auto control = spawn_socket_task(io.get_executor(), std::move(in));

  // Let the task connect and send its request (bounded for a broken run).
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (request_seen.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(request_seen.wait_for(0s), std::future_status::ready);
  // The answer arrives, and then the limit (armed before the request went out) passes.
  server.answer();
  std::this_thread::sleep_until(request_seen.get() + 300ms + 50ms);

  std::vector<std::string> names;
  while (std::chrono::steady_clock::now() < give_up) {
    io.poll();
    while (auto e = events_rx.try_pop()) names.push_back(name_of(*e));
    if (names.size() >= 2 || (names.size() == 1 && names[0] != "Opened")) break;
    std::this_thread::sleep_for(1ms);
  }
  const bool stayed_open = names == std::vector<std::string>{"Opened", "Text(hello)"};
  const bool timed_out = names == std::vector<std::string>{"Ended(HandshakeTimeout)"};
  EXPECT_TRUE(stayed_open || timed_out) << ::testing::PrintToString(names);

  control->cancel();
  writer_tx.reset();
  io.poll();
}

}  // namespace
}  // namespace qev::signal::impl
