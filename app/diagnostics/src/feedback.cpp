/*
 * Posts one JSON body to the feedback server and turns the result into success or a readable
 * error. `post_feedback` builds an HTTPS client, spawns `send` on its own io_context and blocks in
 * `run` until that coroutine has ended. The result travels through an optional on the caller's
 * stack, which stays alive for the whole run.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qev/app/diagnostics/diagnostics.hpp"
#include "qev/http/client.hpp"

namespace qev::app::diagnostics {

namespace asio = boost::asio;
using tavro::support::err;
using tavro::support::Ok;
using tavro::support::Result;

namespace {

using Outcome = Result<http::ResponseHead, http::HttpError>;

// Strings are taken by value because they must live in the coroutine frame across the suspension.
asio::awaitable<void> send(http::HttpClient client, std::string url, std::string body,
                           std::optional<Outcome>* out) {
  // The answer's body is not read.
  http::BodySink sink{nullptr, [](std::span<const std::uint8_t>) -> std::optional<http::HttpError> {
                        return std::nullopt;
                      }};
  out->emplace(co_await client.post(std::move(url), {{"Content-Type", "application/json"}},
                                    std::move(body), std::move(sink)));
}

}  // namespace

Result<void, std::string> post_feedback(std::string_view server, std::string body,
                                        const FeedbackTransport& transport) {
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientBuilder builder;
  builder.schemes({"https"}).timeout(transport.limit);
  if (!transport.extra_trust_pem.empty()) builder.extra_trust_pem(transport.extra_trust_pem);
  auto client = builder.build();
  if (!client) return err("feedback not sent: " + client.error().message);

  // One request on a private loop: this runs on a runtime worker, which the
  // time limit bounds.
  asio::io_context io;
  std::optional<Outcome> outcome;
  asio::co_spawn(
      io,
      send(std::move(client).value(), base + std::string(kFeedbackPath), std::move(body), &outcome),
      asio::detached);
  io.run();
  // Still empty if `send` ended by an exception, which `detached` discards.
  if (!outcome) return err(std::string("feedback not sent: the request did not finish"));
  if (!*outcome) return err("feedback not sent: " + outcome->error().message);
  const unsigned status = outcome->value().status;
  // A completed exchange is not yet success: 204 passes, 404 gives "feedback not sent: HTTP 404".
  if (status < 200 || status > 299) return err("feedback not sent: HTTP " + std::to_string(status));
  return Ok{};
}

}  // namespace qev::app::diagnostics
