// The WebSocket over plain TCP: the only instantiation of Beast's plain stream.
#include <boost/beast/http/status.hpp>

#include "websocket_stream.hpp"

namespace qev::ws {

std::unique_ptr<WebSocket> plain_websocket(boost::asio::any_io_executor executor) {
  return std::make_unique<impl::Stream<boost::beast::tcp_stream>>(std::move(executor));
}

std::unique_ptr<WebSocket> plain_websocket(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<impl::Stream<boost::beast::tcp_stream>>(std::move(socket));
}

std::string_view reason_phrase(unsigned status) {
  const auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string_view(r.data(), r.size());
}

}  // namespace qev::ws
