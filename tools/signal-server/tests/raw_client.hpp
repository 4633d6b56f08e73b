#pragma once
// A hand-driven WebSocket client for the server's tests: it sends anything,
// reads when the test says so, and can keep its receive window small.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qev/asio/websocket.hpp"
#include "qev/proto/envelope.hpp"
#include "support.hpp"

namespace qev::signal_server::testing {

class RawClient {
 public:
  // Without a `token`, the dial carries no resume token header at all. A
  // `receive_buffer` (bytes) keeps the kernel from reading far ahead for a
  // client that does not read.
  RawClient(std::uint16_t port, const std::string& target, std::optional<std::string> token = "t",
            std::optional<int> receive_buffer = std::nullopt) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(io_);
    if (receive_buffer) {
      socket.open(asio::ip::tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    ws_ = ws::plain_websocket(std::move(socket));
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    if (auto ec = bounded(ws_->connect(server), "connect")) throw boost::system::system_error(ec);
    ws::UpgradeHeaders headers;
    if (token) headers.set.emplace_back("x-qev-resume-token", *token);
    ws_->set_upgrade_headers(std::move(headers));
    const auto up = bounded(ws_->handshake("127.0.0.1", target), "upgrade");
    ec_ = up.error;
    status_ = up.status;
  }
  boost::system::error_code handshake_error() const { return ec_; }
  unsigned status() const { return status_; }
  void send(const std::string& text) {
    if (auto ec = bounded(ws_->write(text, true), "write")) throw boost::system::system_error(ec);
  }
  void ping() {
    if (auto ec = bounded(ws_->ping(), "ping")) throw boost::system::system_error(ec);
  }
  // The next frame; a system_error when the connection ends, a runtime_error
  // when nothing came within `limit` (the connection stays open then).
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto outcome = start(ws_->read(), limit);
    const bool late = !outcome->ready();
    // Cancelling the socket ends only what waits on it now: a read that has
    // just taken a ping goes on to answer it and to read again. So cancel
    // until the read gives up, and end it with the socket if it never does.
    for (int i = 0; i < kCancelRounds && !outcome->ready(); ++i) {
      boost::system::error_code ignored;
      ws_->socket().cancel(ignored);
      settle(*outcome, std::chrono::milliseconds(10));
    }
    if (!outcome->ready()) abandon(*outcome, "read");
    ws::Message& got = outcome->value();
    if (late && got.error == boost::asio::error::operation_aborted)
      throw std::runtime_error("no frame came");
    if (got.error) throw boost::system::system_error(got.error);
    return std::move(got.data);
  }
  // The code of the close frame the server sent, once a read has ended on it.
  std::uint16_t close_code() const { return ws_->close_info().code; }

 private:
  // The outcome of one operation, shared with its completion so that one that
  // ends after the helper gave up on it writes into live memory.
  template <class T>
  struct Outcome {
    std::optional<T> result;
    std::exception_ptr fault;
    bool ready() const { return result || fault; }
    T& value() {
      if (fault) std::rethrow_exception(fault);
      return *result;
    }
  };
  template <class T>
  using OutcomePtr = std::shared_ptr<Outcome<T>>;

  static constexpr int kCancelRounds = 100;
  // Any one step of a test's client; only a broken run gets near it.
  static constexpr std::chrono::seconds kStepLimit{20};

  // Starts `op` and runs the context until it ends, but for at most `limit`.
  template <class T>
  OutcomePtr<T> start(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<Outcome<T>>();
    boost::asio::co_spawn(io_, std::move(op), [outcome](std::exception_ptr e, T value) {
      outcome->fault = e;
      if (!e) outcome->result = std::move(value);
    });
    settle(*outcome, limit);
    return outcome;
  }
  template <class T>
  void settle(const Outcome<T>& outcome, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!outcome.ready() && std::chrono::steady_clock::now() < until)
      if (io_.run_one_until(until) == 0 && io_.stopped()) break;
  }
  // The socket is closed: every operation on it ends at once, with an error.
  template <class T>
  void abandon(const Outcome<T>& outcome, const char* what) {
    ws_->close_socket();
    settle(outcome, std::chrono::seconds(5));
    if (!outcome.ready())
      throw std::runtime_error(std::string("test client: a ") + what + " never ended");
  }
  // Runs one step of the client (connect, upgrade, write) to its end, but for
  // at most kStepLimit: a server that never reads cannot hang the test.
  template <class T>
  T bounded(boost::asio::awaitable<T> op, const char* what) {
    auto outcome = start(std::move(op), kStepLimit);
    if (!outcome->ready()) {
      abandon(*outcome, what);
      throw std::runtime_error(std::string("test client: a ") + what +
                               " took longer than its limit");
    }
    return std::move(outcome->value());
  }

  boost::asio::io_context io_;
  std::unique_ptr<ws::WebSocket> ws_;
  boost::system::error_code ec_;
  unsigned status_ = 0;
};

// Polls until `pred` holds, at most `limit` (a bound for a broken run).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string target_for(const proto::Participant& p) {
  return "/room/" + std::string(signal::testing::kRoom) + "?participantId=" + p.id +
         "&displayName=x";
}

}  // namespace qev::signal_server::testing
