// Plain WebSocket connections of the test server.
#include "session.hpp"

namespace qev::signal_server::impl {

// Wraps the socket in a shared connection, registers it with the core and runs it on the stream's
// own executor; with no handshake to do, the hook given to run() just reports success.
void start_plain_session(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  using Conn = Connection<beast::tcp_stream>;
  auto conn = std::make_shared<Conn>(core, std::move(socket));
  core->track(conn);
  asio::co_spawn(conn->ws().get_executor(),
                 [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
                   co_await c->run([](Conn&) -> asio::awaitable<bool> { co_return true; });
                 }(conn),
                 [](std::exception_ptr) {});
}

}  // namespace qev::signal_server::impl
