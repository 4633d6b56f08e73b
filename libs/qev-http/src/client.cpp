/*
 * Builds the client and drives a request as a loop of single hops. Each turn checks the URL and
 * its scheme, lets the resolver choose the addresses, works out the time left and awaits one
 * transfer. A followed redirect becomes the URL of the next turn, so it passes the same checks as
 * the first; an error or a final head ends the loop. Settings are copied once at build time and
 * then shared read-only by the client and its running requests.
 */
#include "qev/http/client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer.hpp"
#include "url_parts.hpp"

namespace qev::http {

namespace asio = boost::asio;
using tavro::support::err;
using tavro::support::Result;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The match is exact: an entry "HTTPS" would never match the scheme "https".
bool allows(const std::vector<std::string>& schemes, std::string_view scheme) {
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

}  // namespace

// The view points into `headers` and is valid only while that list lives unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

RedirectRule limited_redirects(std::size_t max_visited, std::vector<std::string> schemes) {
  return [max_visited, schemes = std::move(schemes)](const std::vector<std::string>& visited,
                                                     const std::string& target) {
    // The first URL counts as visited, so a limit of 10 allows nine redirects and the tenth is an
    // error. This comes before the scheme test, so at the limit even a target that would only stop
    // the chain is an error.
    if (visited.size() >= max_visited)
      return RedirectDecision{RedirectAction::Error, "too many redirects"};
    auto parts = impl::split_url(target);
    if (!parts || !allows(schemes, parts->scheme))
      return RedirectDecision{RedirectAction::Stop, {}};
    return RedirectDecision{RedirectAction::Follow, {}};
  };
}

Result<HttpClient, HttpError> ClientBuilder::build() const {
  if (s_.schemes.empty())
    return err(HttpError::of(HttpErrorKind::Build, "builder error: no URL scheme allowed"));
  // With no_proxy set the proxy text is not checked at all.
  if (s_.proxy && !s_.no_proxy) {
    static const std::vector<std::string> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};
    auto parts = impl::split_url(*s_.proxy);
    if (!parts || !allows(kProxySchemes, parts->scheme))
      return err(HttpError::of(HttpErrorKind::Build,
                               fmt::format("builder error: invalid proxy URL `{}`", *s_.proxy)));
  }
  // The copy cuts the client off from the builder, which can be changed and built again without
  // touching this client.
  auto settings = std::make_shared<ClientSettings>(s_);
  if (!settings->redirect) settings->redirect = limited_redirects(10, settings->schemes);
  return HttpClient(std::move(settings));
}

asio::awaitable<Result<ResponseHead, HttpError>> HttpClient::get(std::string url, Headers headers,
                                                                 BodySink sink) const {
  co_return co_await request(std::move(url), std::move(headers), std::nullopt, std::move(sink));
}

asio::awaitable<Result<ResponseHead, HttpError>> HttpClient::post(std::string url, Headers headers,
                                                                  std::string body,
                                                                  BodySink sink) const {
  // An empty body is still a present optional, so the request stays a POST.
  co_return co_await request(std::move(url), std::move(headers), std::move(body), std::move(sink));
}

asio::awaitable<Result<ResponseHead, HttpError>> HttpClient::request(
    std::string url, Headers headers, std::optional<std::string> post_body, BodySink sink) const {
  // This copy keeps the settings alive across every suspension; the rest of the coroutine no
  // longer uses `this`.
  const auto settings = settings_;
  // Each request gets its own strand, shared by its hops, so separate requests do not wait for one
  // another.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Copies the URL, so it must come before the move on the next line.
  std::vector<std::string> visited{url};
  std::string current = std::move(url);
  // The time limit covers the whole request, redirects included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (settings->timeout) deadline = std::chrono::steady_clock::now() + *settings->timeout;
  for (;;) {
    auto parts = impl::split_url(current);
    if (!parts)
      co_return err(
          HttpError::of(HttpErrorKind::Build,
                        fmt::format("builder error for url ({}): {}", current, parts.error())));
    if (!allows(settings->schemes, parts->scheme))
      co_return err(HttpError::of(HttpErrorKind::SchemeNotAllowed, "URL scheme is not allowed"));
    impl::HopInput hop{current,      headers,  std::nullopt, parts->port,
                       std::nullopt, settings, {},           &sink, post_body};
    if (settings->resolver) {
      // No parse error means the host is a literal address: it is put to accept_literal and pinned
      // alone, with no lookup.
      boost::system::error_code ec;
      const auto literal = asio::ip::make_address(parts->host, ec);
      if (!ec) {
        if (auto accepted = settings->resolver->accept_literal(literal); !accepted)
          co_return err(accepted.error());
        hop.pinned = std::vector{literal};
      } else {
        auto addresses = co_await settings->resolver->resolve(parts->host);
        if (!addresses) co_return err(std::move(addresses).error());
        hop.pinned = std::move(*addresses);
      }
    }
    // Each hop gets only what remains: with a limit of 5000 ms and 1200 ms used, the next gets
    // 3800. Rounding up turns 0.3 ms into 1 ms, so zero or less means the deadline has really
    // passed. Time spent in the resolver counts as well.
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        co_return err(HttpError::of(
            HttpErrorKind::Timeout,
            fmt::format("error sending request for url ({}): operation timed out", current)));
      hop.timeout = left;
    }
    // The references to locals hold because the hop is awaited within this turn, and `visited`
    // grows only after it has finished.
    hop.redirect = [&settings, &visited](const std::string& target) {
      return settings->redirect(visited, target);
    };
    impl::HopOutcome out = co_await impl::async_hop(strand, std::move(hop), asio::use_awaitable);
    if (out.redirect) {
      // Once dropped, the body stays dropped: a 303 followed by a 307 goes on as a GET.
      if (out.redirect_status != 307 && out.redirect_status != 308) post_body.reset();
      // The list takes its copy before the target is moved into `current`.
      visited.push_back(*out.redirect);
      current = std::move(*out.redirect);
      continue;
    }
    if (out.error) co_return err(std::move(*out.error));
    co_return std::move(*out.head);
  }
}

}  // namespace qev::http
