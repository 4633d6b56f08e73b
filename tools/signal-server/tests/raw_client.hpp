#pragma once
// A hand-driven WebSocket client for the server's tests: it sends anything,
// reads when the test says so, and can keep its receive window small.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "qev/proto/envelope.hpp"
#include "support.hpp"

namespace qev::signal_server::testing {

class RawClient {
 public:
  // Without a `token`, the dial carries no resume token header at all. A
  // `receive_buffer` (bytes) keeps the kernel from reading far ahead for a
  // client that does not read.
  RawClient(std::uint16_t port, const std::string& target, std::optional<std::string> token = "t",
            std::optional<int> receive_buffer = std::nullopt)
      : ws_(io_) {
    namespace asio = boost::asio;
    asio::ip::tcp::resolver resolver(io_);
    auto& socket = ws_.next_layer();
    if (receive_buffer) {
      socket.open(asio::ip::tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    socket.connect(*resolver.resolve("127.0.0.1", std::to_string(port)).begin());
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [token](boost::beast::websocket::request_type& req) {
          if (token) req.set("x-qev-resume-token", *token);
        }));
    ws_.handshake(response_, "127.0.0.1", target, ec_);
  }
  boost::system::error_code handshake_error() const { return ec_; }
  unsigned status() const { return response_.result_int(); }
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  // The next frame; a system_error when the connection ends, a runtime_error
  // when nothing came within `limit` (a bound for a broken run).
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    boost::beast::flat_buffer b;
    std::optional<boost::system::error_code> result;
    ws_.async_read(b, [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!result) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      throw std::runtime_error("no frame came");
    }
    if (*result) throw boost::system::system_error(*result);
    return boost::beast::buffers_to_string(b.data());
  }
  // The code of the close frame the server sent, once a read has ended on it.
  std::uint16_t close_code() const { return ws_.reason().code; }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  boost::system::error_code ec_;
};

inline std::string target_for(const proto::Participant& p) {
  return "/room/" + std::string(signal::testing::kRoom) + "?participantId=" + p.id + "&displayName=x";
}

}  // namespace qev::signal_server::testing
