#pragma once
// Clients that reach only public internet destinations over HTTPS: every
// address a name resolves to must be public before a connection is opened, and
// a redirect is followed only to an https target with a public host.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qev/http/client.hpp"

namespace qev::http {

// True when a redirect may go to `url`: https, no credentials, and a host that
// is a public literal address or a name other than localhost.
bool is_public_url(std::string_view url);

// At ten visited addresses: error "too many redirects"; a public target is
// followed; any other target stops the chain.
RedirectDecision public_redirect_rule(const std::vector<std::string>& visited, const std::string& target);

// The system's lookup (port 0, on Asio's resolver thread); literal addresses
// are parsed, not looked up.
using NameLookup = std::function<boost::asio::awaitable<
    tavro::support::Result<std::vector<boost::asio::ip::address>, HttpError>>(std::string host)>;
NameLookup system_lookup();

// Looks the name up and yields every address, or fails with
// "webhook destination is not public" when there is none or any is not public.
boost::asio::awaitable<tavro::support::Result<std::vector<boost::asio::ip::address>, HttpError>> resolve_public(
    std::string host, const NameLookup& lookup);

class PublicResolver : public Resolver {
 public:
  explicit PublicResolver(NameLookup lookup = system_lookup()) : lookup_(std::move(lookup)) {}
  boost::asio::awaitable<tavro::support::Result<std::vector<boost::asio::ip::address>, HttpError>> resolve(
      std::string host) override;
  tavro::support::Result<void, HttpError> accept_literal(const boost::asio::ip::address& a) override;

 private:
  NameLookup lookup_;
};

// https only, no proxy (nor the environment's), `PublicResolver`,
// `public_redirect_rule`; no time limits: the caller adds them.
ClientBuilder public_http_client();

}  // namespace qev::http
