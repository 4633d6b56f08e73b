#pragma once
// An HTTP client over libcurl. Each request runs on a strand of the caller's
// executor: libcurl's sockets and timers are waited on through Asio, so no
// thread blocks on the network. Redirects are followed by the client itself,
// one request at a time, under a redirect rule; a resolver, when set, decides
// which addresses a host name may reach before any connection is opened.
//
// TLS certificates and host names are always verified. Tests add a root they
// trust through `ClientSettings::extra_trust_pem`, which only code can set.
//
// Requests are GET and POST, under time limits; `public.hpp` adds the public-destination client,
// which connects only to the addresses it checked. `tools/http-test-server` is the loopback server
// of the tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "qev/http/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);

struct ResponseHead {
  unsigned status = 0;
  Headers headers;
  std::string url;  // the address that answered
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The announced body length: "Content-Length" as an unsigned 64-bit decimal
// number (a leading "+" allowed); absent when missing or not such a number.
std::optional<std::uint64_t> announced_length(const ResponseHead& head);

enum class RedirectAction { Follow, Stop, Error };
struct RedirectDecision {
  RedirectAction action = RedirectAction::Stop;
  std::string error;  // Error only
};
// `visited`: the request's URL and every redirect target followed so far.
// Stop hands the redirect response itself to the caller as the final one.
using RedirectRule =
    std::function<RedirectDecision(const std::vector<std::string>& visited, const std::string& target)>;

// Follows while fewer than `max_visited` addresses were visited and the
// target's scheme is one of `schemes`; stops at other schemes.
RedirectRule limited_redirects(std::size_t max_visited, std::vector<std::string> schemes);

// Decides where a host may be reached; the client pins the connection to the
// addresses it yields.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<tavro::support::Result<std::vector<boost::asio::ip::address>, HttpError>>
  resolve(std::string host) = 0;
  // An address written literally in a URL.
  virtual tavro::support::Result<void, HttpError> accept_literal(const boost::asio::ip::address&) {
    return tavro::support::Ok{};
  }
};

struct ClientSettings {
  std::string user_agent;
  std::vector<std::string> schemes = {"https", "http"};  // lower case
  std::optional<std::string> proxy;  // every scheme through it
  bool no_proxy = false;             // neither a given proxy nor the environment's
  std::optional<std::chrono::milliseconds> timeout;          // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;  // TCP and TLS
  std::optional<std::chrono::milliseconds> stall_timeout;    // no byte received for this long
  RedirectRule redirect;                                     // none: limited_redirects(10, schemes)
  // None: the system's lookup inside libcurl. With one, every connection goes
  // straight (no proxy) to an address it yielded, and only there.
  std::shared_ptr<Resolver> resolver;
  std::string extra_trust_pem;  // roots trusted in place of the system's; code only (tests)
};

// Receives the final response. Either callback may stop the transfer by
// returning an error; the request then fails with that error.
struct BodySink {
  std::function<std::optional<HttpError>(const ResponseHead&)> on_head;
  std::function<std::optional<HttpError>(std::span<const std::uint8_t>)> on_data;
};

class HttpClient {
 public:
  // GET `url`; the sink's callbacks run on the request's strand, in order.
  // Returns the final head once the body has ended.
  boost::asio::awaitable<tavro::support::Result<ResponseHead, HttpError>> get(std::string url, Headers headers,
                                                                              BodySink sink) const;
  // POST `body` to `url`. A 307 or 308 redirect repeats the POST; the others
  // continue with a GET, as browsers do.
  boost::asio::awaitable<tavro::support::Result<ResponseHead, HttpError>> post(std::string url,
                                                                               Headers headers,
                                                                               std::string body,
                                                                               BodySink sink) const;
  const ClientSettings& settings() const { return *settings_; }

 private:
  friend class ClientBuilder;
  explicit HttpClient(std::shared_ptr<const ClientSettings> s) : settings_(std::move(s)) {}
  boost::asio::awaitable<tavro::support::Result<ResponseHead, HttpError>> request(
      std::string url, Headers headers, std::optional<std::string> post_body, BodySink sink) const;
  std::shared_ptr<const ClientSettings> settings_;
};

class ClientBuilder {
 public:
  ClientBuilder() = default;
  explicit ClientBuilder(ClientSettings s) : s_(std::move(s)) {}

  ClientBuilder& user_agent(std::string v) { s_.user_agent = std::move(v); return *this; }
  ClientBuilder& schemes(std::vector<std::string> v) { s_.schemes = std::move(v); return *this; }
  ClientBuilder& proxy(std::string url) { s_.proxy = std::move(url); return *this; }
  ClientBuilder& no_proxy() { s_.no_proxy = true; return *this; }
  ClientBuilder& timeout(std::chrono::milliseconds v) { s_.timeout = v; return *this; }
  ClientBuilder& connect_timeout(std::chrono::milliseconds v) { s_.connect_timeout = v; return *this; }
  ClientBuilder& stall_timeout(std::chrono::milliseconds v) { s_.stall_timeout = v; return *this; }
  ClientBuilder& redirect(RedirectRule rule) { s_.redirect = std::move(rule); return *this; }
  ClientBuilder& resolver(std::shared_ptr<Resolver> r) { s_.resolver = std::move(r); return *this; }
  ClientBuilder& extra_trust_pem(std::string pem) { s_.extra_trust_pem = std::move(pem); return *this; }

  // Fails with a Build error for a proxy address that cannot be used.
  tavro::support::Result<HttpClient, HttpError> build() const;

 private:
  ClientSettings s_;
};

// The standard reason phrase of a status code, when it has one.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace qev::http
