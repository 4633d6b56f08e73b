/*
 * Limits a client to public HTTPS destinations in two steps. The URL check judges redirect targets
 * by their text alone, without a lookup, so an ordinary host name passes it. The resolver then
 * judges the addresses behind the name, or the literal in the URL, on every hop before a
 * connection is opened. Both steps rest on is_public_ip.
 */
#include "qev/http/public.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/http/address.hpp"
#include "url_parts.hpp"

namespace qev::http {

namespace asio = boost::asio;
using tavro::support::err;
using tavro::support::Result;

namespace {

HttpError not_public() {
  return HttpError::of(HttpErrorKind::NotPublic, "webhook destination is not public");
}

}  // namespace

bool is_public_url(std::string_view url) {
  auto parts = impl::split_url(url);
  if (!parts) return false;
  if (parts->scheme != "https") return false;
  // An empty user name without a password counts as no credentials.
  if ((parts->user && !parts->user->empty()) || parts->password) return false;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(parts->host, ec);
  if (!ec) return is_public_ip(literal);
  // A bracketed host that does not parse as an address must not fall through and be taken for a
  // name.
  if (parts->host_is_ipv6) return false;
  std::string host = parts->host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  // "127.0.0.1." is judged as the address it names, not as a name.
  if (auto v4 = impl::numeric_ipv4(host)) return is_public_ip(asio::ip::address_v4(*v4));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Trailing dots are gone and letters are lower case by now, so "LOCALHOST." is caught too. A
  // host made only of dots has become empty and is refused.
  return !host.empty() && host != "localhost" && !host.ends_with(".localhost");
}

RedirectDecision public_redirect_rule(const std::vector<std::string>& visited,
                                      const std::string& target) {
  if (visited.size() >= 10) return {RedirectAction::Error, "too many redirects"};
  if (is_public_url(target)) return {RedirectAction::Follow, {}};
  return {RedirectAction::Stop, {}};
}

NameLookup system_lookup() {
  return
      [](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>, HttpError>> {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        // as_tuple returns the failure as a value, so a failed lookup becomes a Resolve error
        // instead of an exception.
        auto [ec, results] = co_await resolver.async_resolve(
            host, "0", asio::ip::resolver_base::flags(), asio::as_tuple(asio::use_awaitable));
        if (ec)
          co_return err(HttpError::of(HttpErrorKind::Resolve,
                                      "failed to lookup address information: " + ec.message()));
        std::vector<asio::ip::address> out;
        for (const auto& entry : results) out.push_back(entry.endpoint().address());
        co_return out;
      };
}

asio::awaitable<Result<std::vector<asio::ip::address>, HttpError>> resolve_public(
    std::string host, const NameLookup& lookup) {
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else {
    auto found = co_await lookup(std::move(host));
    if (!found) co_return err(std::move(found).error());
    addresses = std::move(*found);
  }
  // Needed before the loop, which would accept an empty list.
  if (addresses.empty()) co_return err(not_public());
  // One private address among several public ones refuses the whole name; the list is not
  // filtered.
  for (const auto& a : addresses)
    if (!is_public_ip(a)) co_return err(not_public());
  co_return addresses;
}

asio::awaitable<Result<std::vector<asio::ip::address>, HttpError>> PublicResolver::resolve(
    std::string host) {
  // `lookup_` is passed by reference, so this object must outlive the awaited call.
  co_return co_await resolve_public(std::move(host), lookup_);
}

Result<void, HttpError> PublicResolver::accept_literal(const asio::ip::address& a) {
  if (!is_public_ip(a)) return err(not_public());
  return tavro::support::Ok{};
}

// Calling redirect() or resolver() on the returned builder replaces the rule set here.
ClientBuilder public_http_client() {
  ClientSettings s;
  s.schemes = {"https"};
  s.no_proxy = true;
  s.redirect = public_redirect_rule;
  s.resolver = std::make_shared<PublicResolver>();
  return ClientBuilder(std::move(s));
}

}  // namespace qev::http
