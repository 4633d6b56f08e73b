#pragma once
// A hand-driven WebSocket client for the server's tests: it sends anything,
// reads when the test says so, and can keep its receive window small.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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
    if (auto ec = ws::run_blocking(io_, ws_->connect(server))) throw boost::system::system_error(ec);
    ws::UpgradeHeaders headers;
    if (token) headers.set.emplace_back("x-qev-resume-token", *token);
    ws_->set_upgrade_headers(std::move(headers));
    const auto up = ws::run_blocking(io_, ws_->handshake("127.0.0.1", target));
    ec_ = up.error;
    status_ = up.status;
  }
  boost::system::error_code handshake_error() const { return ec_; }
  unsigned status() const { return status_; }
  void send(const std::string& text) {
    if (auto ec = ws::run_blocking(io_, ws_->write(text, true))) throw boost::system::system_error(ec);
  }
  void ping() {
    if (auto ec = ws::run_blocking(io_, ws_->ping())) throw boost::system::system_error(ec);
  }
  // The next frame; a system_error when the connection ends, a runtime_error
  // when nothing came within `limit` (a bound for a broken run).
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<ws::Message> result;
    boost::asio::co_spawn(io_, ws_->read(), [&](std::exception_ptr, ws::Message m) { result = std::move(m); });
    io_.restart();
    io_.run_for(limit);
    if (!result) {
      boost::system::error_code ignored;
      ws_->socket().cancel(ignored);
      io_.restart();
      io_.run();
      throw std::runtime_error("no frame came");
    }
    if (result->error) throw boost::system::system_error(result->error);
    return std::move(result->data);
  }
  // The code of the close frame the server sent, once a read has ended on it.
  std::uint16_t close_code() const { return ws_->close_info().code; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<ws::WebSocket> ws_;
  boost::system::error_code ec_;
  unsigned status_ = 0;
};

inline std::string target_for(const proto::Participant& p) {
  return "/room/" + std::string(signal::testing::kRoom) + "?participantId=" + p.id + "&displayName=x";
}

}  // namespace qev::signal_server::testing
