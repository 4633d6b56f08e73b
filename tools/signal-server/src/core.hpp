#pragma once
// The shared state of one running test server.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "inbound_bound.hpp"
#include "qev/signal_server/server.hpp"
#include "rooms.hpp"

namespace qev::signal_server::impl {

namespace asio = boost::asio;

// One connection, as far as stopping the server is concerned.
class Session {
 public:
  virtual ~Session() = default;
  // Drops the connection (from any thread).
  virtual void abort() = 0;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor executor, ServerOptions options);

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  ServerOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  asio::ip::tcp::acceptor acceptor;  // after start-up, only under acceptor_mu
  std::mutex acceptor_mu;
  Rooms rooms;
  std::atomic<Behaviour> behaviour{Behaviour::Normal};
  std::atomic<std::uint16_t> refuse_status{403};
  std::uint16_t port = 0;
  std::atomic<std::size_t> pings{0};
  std::atomic<std::size_t> send_queue_peak{0};
  // The time the server's threads lost, which no member's bound is charged with.
  StallClock stalls{std::chrono::milliseconds(10), std::chrono::steady_clock::now()};

  void record_upgrade(const std::string& token);
  void record_received(const std::string& pid, const std::string& text);
  void track(const std::shared_ptr<Session>& s);
  bool stopped() const;
  // Closes the listener at once and drops every connection. Safe from any
  // thread, an io thread included, and whether or not the runtime runs: it
  // waits for nothing.
  void stop();

  // Waits for the next connection; each accepted one asks for the next.
  void accept_next();
  // Ticks `stalls` until the server stops.
  void watch_stalls();

  // Lock order: acceptor_mu before mu.
  mutable std::mutex mu;
  mutable std::condition_variable received_cv;
  std::vector<std::string> tokens;
  std::size_t upgrades = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> received;

 private:
  std::vector<std::weak_ptr<Session>> sessions_;
  bool stopped_ = false;
};

// Starts a session on an accepted socket, with TLS when the server has a context.
void start_session(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket);

}  // namespace qev::signal_server::impl
