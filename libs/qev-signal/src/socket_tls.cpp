// The socket task over a secure WebSocket.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "socket_conn.hpp"
#include "tls.hpp"

namespace qev::signal::impl {

namespace {

// The SSL object keeps its own reference to the context it was made from.
using Ws = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

}  // namespace

asio::awaitable<void> run_tls_socket(std::shared_ptr<SocketControl> control, SocketTaskInput in) {
  const auto ex = co_await asio::this_coro::executor;
  auto settings = build_tls_settings(in.extra_anchors_pem ? std::span<const std::string>(*in.extra_anchors_pem)
                                                          : std::span<const std::string>());
  if (!settings) {
    QEV_WARN(kLog)
        .u64("socket", in.socket_id)
        .text("error", text(settings.error()))
        .msg("the TLS configuration could not be built: counted as a failed dial");
    if (!control->cancelled())
      in.events.push(SocketEvent{in.socket_id, socket_event::Ended{DisconnectReason::of(DisconnectKind::DialFailed)}});
    co_return;
  }
  std::shared_ptr<asio::ssl::context> ctx = std::move(settings).value();
  auto c = std::make_shared<Conn<Ws>>(ex, std::move(control), std::move(in), *ctx);
  auto secure = [ctx](Conn<Ws>& conn) -> asio::awaitable<bool> {
    auto& tls = conn.ws.next_layer();
    const auto& t = conn.in.target;
    if (!prepare_tls_connection(tls.native_handle(), t.host, t.host_kind != ServerUrl::HostKind::Name))
      co_return false;
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  co_await run_socket(c, std::move(secure));
}

}  // namespace qev::signal::impl
