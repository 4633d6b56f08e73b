// The WebSocket's close beside a read, with a raw client that sends its last
// message and its close frame in one segment, as a client leaving does.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "qev/asio/websocket.hpp"

namespace qev::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client frame: masked, as the protocol asks of clients; short payloads only.
std::string client_frame(std::uint8_t opcode, const std::string& payload) {
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
  return f;
}

template <class T>
void run_until_ready(asio::io_context& io, const std::optional<T>& done) {
  io.restart();
  while (!done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
}

// Beast takes the read's lock and the close's lock in opposite orders: a
// read started while a close is under way, with the peer's close frame
// already read in and a control callback set, used to wait for good in one
// lock while the close waited in the other. It ends with the close now.
TEST(WebSocketClose, AReadStartedWhileClosingEndsWithTheClose) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = plain_websocket(acceptor.accept());
  // As the signaling server has one: Beast then hands a read's control frame
  // on a turn later, which is where the read waited for good.
  server->on_control([](Control, std::string_view) {});

  asio::write(client, asio::buffer(std::string(
                          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::optional<ErrorCode> accepted;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const ErrorCode read = co_await server->read_request({});
        accepted = read ? read : co_await server->accept();
      },
      asio::detached);
  run_until_ready(io, accepted);
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted) << accepted->message();
  asio::streambuf response;
  asio::read_until(client, response, "\r\n\r\n");

  // The last message and the close frame (1000) in one write (on loopback the
  // server's first read takes both), then the end of the client's sending:
  // the server's close needs it to finish its teardown.
  asio::write(client, asio::buffer(client_frame(0x1, "leave") + client_frame(0x8, "\x03\xe8")));
  client.shutdown(tcp::socket::shutdown_send);

  std::optional<Message> first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await server->read(); }, asio::detached);
  run_until_ready(io, first);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->error) << first->error.message();
  EXPECT_EQ(first->data, "leave");

  // The close first, then the next read, as a server answering a leave does.
  std::optional<ErrorCode> closed;
  std::optional<Message> next;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { closed = co_await server->close(1000); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { next = co_await server->read(); }, asio::detached);
  io.restart();
  while ((!closed || !next) && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(closed) << "the close never ended";
  ASSERT_TRUE(next) << "the read never ended";
  EXPECT_FALSE(*closed) << closed->message();
  EXPECT_EQ(next->error, asio::error::operation_aborted);
  EXPECT_EQ(server->close_info().code, 1000);

  // After the close, a read ends at once.
  std::optional<Message> after;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { after = co_await server->read(); }, asio::detached);
  run_until_ready(io, after);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, asio::error::operation_aborted);
}

}  // namespace
}  // namespace qev::ws
