// The WebSocket over TLS: the only instantiation of Beast's stream over Asio's TLS stream.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_stream.hpp"

namespace qev::ws {

namespace {
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
}

std::unique_ptr<WebSocket> tls_websocket(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls) {
  return std::make_unique<impl::Stream<TlsStream>>(std::move(executor), tls);
}

std::unique_ptr<WebSocket> tls_websocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls) {
  return std::make_unique<impl::Stream<TlsStream>>(std::move(socket), tls);
}

}  // namespace qev::ws
