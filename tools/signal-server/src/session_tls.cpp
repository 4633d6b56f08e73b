// TLS WebSocket connections of the test server.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "session.hpp"

namespace qev::signal_server::impl {

// Serves one socket over TLS: the connection is registered with the core, then run() gets a hook
// that performs the server-side handshake. core->tls must be set, as it is dereferenced here.
void start_tls_session(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  using Conn = Connection<asio::ssl::stream<beast::tcp_stream>>;
  auto conn = std::make_shared<Conn>(core, std::move(socket), *core->tls);
  core->track(conn);
  asio::co_spawn(conn->ws().get_executor(),
                 [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
                   co_await c->run([](Conn& self) -> asio::awaitable<bool> {
                     auto [ec] = co_await self.ws().next_layer().async_handshake(
                         asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
                     // as_tuple delivers a failed handshake as an error code, so the hook returns
                     // false rather than throwing.
                     co_return !ec;
                   });
                 }(conn),
                 [](std::exception_ptr) {});
}

}  // namespace qev::signal_server::impl
