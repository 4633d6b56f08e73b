#pragma once
// One request without redirects: a libcurl transfer whose sockets and timers
// are waited on through Asio, on one strand.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "qev/http/client.hpp"

namespace qev::http::impl {

struct HopInput {
  std::string url;
  Headers headers;
  // When set, the transfer connects only to these addresses: libcurl never
  // looks the URL's host up itself, and a socket for any other address is refused.
  std::optional<std::vector<boost::asio::ip::address>> pinned;
  unsigned port = 0;                                 // the URL's port, default included
  std::optional<std::chrono::milliseconds> timeout;  // what is left of the request's time limit
  std::shared_ptr<const ClientSettings> settings;
  std::function<RedirectDecision(const std::string& target)> redirect;
  BodySink* sink = nullptr;  // outlives the hop
  std::optional<std::string> post_body;  // POST with this body; none: GET
};

struct HopOutcome {
  std::optional<HttpError> error;
  std::optional<ResponseHead> head;      // the final response, body delivered
  std::optional<std::string> redirect;   // follow this address
  unsigned redirect_status = 0;          // the status that sent it there
};

// `done` runs once, on the strand.
void start_hop(boost::asio::any_io_executor strand, HopInput in,
               std::function<void(HopOutcome)> done);

template <class Token>
auto async_hop(boost::asio::any_io_executor strand, HopInput in, Token&& token) {
  return boost::asio::async_initiate<Token, void(HopOutcome)>(
      [](auto handler, boost::asio::any_io_executor s, HopInput i) {
        // The result goes to the awaiting side on its own executor, never inline on the strand.
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, s);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start_hop(s, std::move(i), [ex, h](HopOutcome o) {
          boost::asio::post(ex, [h, o = std::move(o)]() mutable { std::move (*h)(std::move(o)); });
        });
      },
      token, std::move(strand), std::move(in));
}

}  // namespace qev::http::impl
