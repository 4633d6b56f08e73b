// The socket task over a plain WebSocket (ws:// to this machine only).
#include "socket_conn.hpp"

namespace qev::signal::impl {

asio::awaitable<void> run_plain_socket(std::shared_ptr<SocketControl> control, SocketTaskInput in) {
  using Ws = websocket::stream<beast::tcp_stream>;
  const auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn<Ws>>(ex, std::move(control), std::move(in));
  auto nothing = [](Conn<Ws>&) -> asio::awaitable<bool> { co_return true; };
  co_await run_socket(c, std::move(nothing));
}

}  // namespace qev::signal::impl
