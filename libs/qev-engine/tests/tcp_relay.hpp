// A loopback TCP relay in front of a server, for tests that cut a client's
// network: `cut` closes the clients' side of every relayed connection while
// the server's side stays open and silent, as a lost network leaves it.
#pragma once

#include <array>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qev::engine::testing {

// Listens on a loopback port, opens a connection to the target port for each accepted client and
// copies bytes both ways between the two. The accept loop makes a Pair and hands it to `connect`,
// which dials the target, lists the pair in State and starts one pump per direction. Coroutines
// hold State and Pair through shared pointers, so both may outlive the relay object. A pair's
// sockets are used on its strand, while `mu` guards the list that `cut` and the destructor walk
// from other threads.
class TcpRelay {
 public:
  TcpRelay(boost::asio::any_io_executor executor, std::uint16_t target_port)
      : state_(std::make_shared<State>(executor, target_port)) {
    namespace ip = boost::asio::ip;
    // Port 0 lets the system pick a free port, which is read back once the acceptor is bound.
    const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    boost::asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_),
                          boost::asio::detached);
  }
  ~TcpRelay() {
    // Blocks until the acceptor's strand has run the close, so another thread must be running the
    // executor; otherwise this wait never ends. The wait also keeps `closed` alive for the handler
    // that refers to it.
    std::promise<void> closed;
    boost::asio::post(state_->acceptor.get_executor(), [state = state_, &closed] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    std::lock_guard lock(state_->mu);
    for (auto& p : state_->pairs) p->close(true);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Returns once the closes are posted, possibly before the sockets are closed. The listener stays
  // open, so clients can connect again after a cut.
  void cut() {
    std::lock_guard lock(state_->mu);
    for (auto& p : state_->pairs) p->close(false);
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(Strand s) : strand(s), down(s), up(s) {}
    Strand strand;
    tcp::socket down, up;
    // Closes the clients' side, and the server's side too when `both`.
    void close(bool both) {
      // The caller may be on any thread, so the sockets are closed on the strand their reads and
      // writes run on; `self` keeps the pair alive until then.
      boost::asio::post(strand, [self = shared_from_this(), both] {
        boost::system::error_code ignored;
        self->down.close(ignored);
        if (both) self->up.close(ignored);
      });
    }
  };

  struct State {
    State(boost::asio::any_io_executor ex, std::uint16_t port)
        : executor(ex), target_port(port), acceptor(boost::asio::make_strand(ex)) {}
    boost::asio::any_io_executor executor;
    std::uint16_t target_port;
    tcp::acceptor acceptor;
    std::mutex mu;
    std::list<std::shared_ptr<Pair>> pairs;  // kept, so that a cut leaves the server's side open
  };

  // Copies until either side ends; never closes the other side itself.
  static boost::asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<Pair> keep,
                                           tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from.async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      // Writes all n bytes before the next read reuses the buffer, which also keeps the bytes in
      // order.
      co_await boost::asio::async_write(
          to, boost::asio::buffer(buffer.data(), n),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // After a cut, the pump from the server stays in its read until the server sends something,
      // and then ends here.
      if (ec) co_return;
    }
  }

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto pair = std::make_shared<Pair>(boost::asio::make_strand(state->executor));
      boost::system::error_code ec;
      co_await state->acceptor.async_accept(
          pair->down, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Closing the acceptor fails the pending accept, which ends the loop here.
      if (ec) co_return;
      boost::asio::co_spawn(pair->strand, connect(state, pair), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> connect(std::shared_ptr<State> state,
                                              std::shared_ptr<Pair> pair) {
    boost::system::error_code ec;
    const tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), state->target_port);
    co_await pair->up.async_connect(target,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      // With no server behind it, the client is disconnected instead of left waiting; the pair was
      // never listed.
      pair->close(true);
      co_return;
    }
    {
      std::lock_guard lock(state->mu);
      state->pairs.push_back(pair);
    }
    boost::asio::co_spawn(pair->strand, pump(pair, pair->down, pair->up), boost::asio::detached);
    boost::asio::co_spawn(pair->strand, pump(pair, pair->up, pair->down), boost::asio::detached);
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace qev::engine::testing
