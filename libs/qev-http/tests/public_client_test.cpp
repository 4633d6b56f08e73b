// The public-destination client: refusals never reach the server; its success
// path runs through a resolver that stands in for public name resolution.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "qev/http/public.hpp"
#include "qev/http_test_server/server.hpp"
#include "qev/signal_server/test_pki.hpp"
#include "run_sync.hpp"

namespace qev::http {
namespace {

namespace asio = boost::asio;
using http_test_server::HttpTestServer;
using http_test_server::Route;
using testing::run_sync;
using Addresses = std::vector<asio::ip::address>;
using LookupResult = tavro::support::Result<Addresses, HttpError>;

// Gives the same answer for whatever name is asked. The answer lives in the lambda object and not
// in the coroutine's frame, so the returned lookup must outlive every awaitable it hands out.
NameLookup fixed_lookup(LookupResult answer) {
  return [answer](std::string) -> asio::awaitable<LookupResult> { co_return answer; };
}

// make_address throws on malformed text, so a typo in a test's address ends that test instead of
// yielding a shorter list.
Addresses addresses(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

TEST(ResolvePublic, EveryAddressMustBePublic) {
  auto refused =
      run_sync(resolve_public("mixed.example", fixed_lookup(addresses({"1.2.3.4", "10.1.2.3"}))));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::NotPublic);
  EXPECT_EQ(refused.error().message, "webhook destination is not public");

  // An empty answer has no private address in it, yet it must be refused like one and not pass as
  // "all public".
  auto none = run_sync(resolve_public("empty.example", fixed_lookup(Addresses{})));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "webhook destination is not public");

  // A failed lookup keeps its own error and is not turned into the "not public" one.
  auto failed = run_sync(resolve_public(
      "x.example",
      fixed_lookup(tavro::support::err(HttpError::of(HttpErrorKind::Resolve, "no such name")))));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no such name");

  auto fine =
      run_sync(resolve_public("ok.example", fixed_lookup(addresses({"1.2.3.4", "2a00:1::1"}))));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, addresses({"1.2.3.4", "2a00:1::1"}));

  // A literal is parsed, never looked up.
  auto literal = run_sync(resolve_public("10.0.0.1", fixed_lookup(addresses({"1.2.3.4"}))));
  EXPECT_FALSE(literal.ok());
}

// A loopback server answering "/x".
std::unique_ptr<HttpTestServer> x_server(const signal_server::TestPki& pki) {
  auto server =
      HttpTestServer::start(http_test_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem})
          .value();
  server->route("/x", Route::text(200, "x"));
  return server;
}

TEST(PublicClient, RefusesLoopbackAndPrivateDestinationsBeforeConnecting) {
  auto pki = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
  auto server = x_server(pki);
  const auto port = std::to_string(server->port());

  struct Case {
    std::string url;
    std::shared_ptr<Resolver> resolver;  // none: the real one
    HttpErrorKind kind;
  };
  // Every URL carries the real server's port, so a check that let a loopback address through would
  // show up as a connection. In the last case only the second of two addresses is bad.
  const Case cases[] = {
      {"https://localhost:" + port + "/x", nullptr, HttpErrorKind::NotPublic},
      {"https://127.0.0.1:" + port + "/x", nullptr, HttpErrorKind::NotPublic},
      {"https://[::1]:" + port + "/x", nullptr, HttpErrorKind::NotPublic},
      {"http://127.0.0.1:" + port + "/x", nullptr, HttpErrorKind::SchemeNotAllowed},
      {"https://intranet.example:" + port + "/x",
       std::make_shared<PublicResolver>(fixed_lookup(addresses({"192.168.1.10"}))),
       HttpErrorKind::NotPublic},
      {"https://half.example:" + port + "/x",
       std::make_shared<PublicResolver>(fixed_lookup(addresses({"1.2.3.4", "127.0.0.1"}))),
       HttpErrorKind::NotPublic},
  };
  for (const auto& c : cases) {
    // The server's root is trusted here, so a refusal cannot be put down to TLS.
    auto builder = public_http_client().extra_trust_pem(pki.ca_pem);
    if (c.resolver) builder.resolver(c.resolver);
    auto client = builder.build();
    ASSERT_TRUE(client.ok());
    auto r = run_sync(client->get(c.url, {}, BodySink{}));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
  }
  // Connections are counted, not requests, because a connection dropped during the handshake would
  // leave no request behind.
  EXPECT_EQ(server->connections(), 0u);
}

// Stands in for the system resolver answering public addresses: every name
// leads to the loopback server.
class LoopbackResolver : public Resolver {
 public:
  asio::awaitable<LookupResult> resolve(std::string) override {
    co_return addresses({"127.0.0.1"});
  }
};

TEST(PublicClient, FollowsPublicRedirectsUpToTheLimit) {
  // "localhost" is on the certificate too, so a followed redirect to it would succeed; only the
  // redirect rule can stop it.
  auto pki = signal_server::make_test_pki({"a.example", "localhost"}, {});
  auto server =
      HttpTestServer::start(http_test_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem})
          .value();
  // Also the prefix of the absolute redirects: /hop/0 answers with the relative "/hop/1", /hop/1
  // with base + "/hop/2", and so on by turns.
  const std::string base = "https://a.example:" + std::to_string(server->port());
  // /hop/N redirects to /hop/N+1; /hop/9 answers.
  for (int i = 0; i < 9; ++i)
    server->route("/hop/" + std::to_string(i),
                  Route::redirect(302, i % 2 ? base + "/hop/" + std::to_string(i + 1)
                                             : "/hop/" + std::to_string(i + 1)));
  server->route("/hop/9", Route::text(200, "model bytes"));
  server->route("/loop", Route::redirect(302, "/loop"));
  server->route(
      "/to-localhost",
      Route::redirect(302, "https://localhost:" + std::to_string(server->port()) + "/hop/9"));
  // Leaves https, which must stop the chain although the host stays the same.
  server->route("/to-http", Route::redirect(301, "http://a.example/hop/9"));
  server->route(
      "/with-user",
      Route::redirect(302, "https://user@a.example:" + std::to_string(server->port()) + "/hop/9"));

  auto client = public_http_client()
                    .resolver(std::make_shared<LoopbackResolver>())
                    .extra_trust_pem(pki.ca_pem)
                    .build();
  ASSERT_TRUE(client.ok());
  auto get = [&](const std::string& path) {
    std::string body;
    BodySink sink{nullptr, [&](std::span<const std::uint8_t> d) -> std::optional<HttpError> {
                    body.append(d.begin(), d.end());
                    return std::nullopt;
                  }};
    auto r = run_sync(client->get(base + path, {}, sink));
    return std::make_pair(std::move(r), body);
  };

  // Ten requests, /hop/0 to /hop/9, are the most the limit allows; /loop below needs one more and
  // fails.
  auto [nine, body] = get("/hop/0");  // nine redirects
  ASSERT_TRUE(nine.ok()) << nine.error().message;
  EXPECT_EQ(body, "model bytes");

  auto [looped, ignored] = get("/loop");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().kind, HttpErrorKind::Redirect);
  EXPECT_NE(looped.error().message.find("too many redirects"), std::string::npos);
  EXPECT_EQ(server->requests_to("/loop"), 10u);

  for (const char* path : {"/to-localhost", "/to-http", "/with-user"}) {
    auto [stopped, b] = get(path);
    ASSERT_TRUE(stopped.ok()) << path;
    // A redirect refused for its target is not an error: the 301 or 302 itself comes back as the
    // final response, while running over the limit gives HttpErrorKind::Redirect.
    EXPECT_EQ(stopped->status / 100, 3u) << path;
  }
  // The one request is from the /hop/0 chain. "/to-localhost" and "/with-user" point at the same
  // page on this server, so following either would raise the count.
  EXPECT_EQ(server->requests_to("/hop/9"), 1u);
}

// Run by the "net" test in a network namespace whose /etc/hosts
// (tests/netns-hosts) sends the names below to loopback: the client's check is
// told they are public, and libcurl must not look them up again. Under a UTF-8
// locale (as in the app) libcurl connects an IDN name under its xn-- form, and
// it reads a pin for a name starting with '-' as a removal.
TEST(PublicClient, ConnectsOnlyToTheAddressesItChecked) {
  if (std::getenv("QEV_NETNS_HOSTS") == nullptr)
    GTEST_SKIP() << "needs the namespace's own /etc/hosts";
  // Copied into a string because a later setlocale call may overwrite the text the pointer leads
  // to; the last line of the test needs it to restore the locale.
  const std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // The certificate holds the xn-- form, since that is the name libcurl connects to and verifies.
  auto pki = signal_server::make_test_pki({"xn--bcher-kva.example", "-dash.example"}, {});
  auto server = x_server(pki);
  const auto port = std::to_string(server->port());

  struct Case {
    std::string host;
    std::shared_ptr<Resolver> resolver;
    bool reaches_server;
  };
  // 1.2.3.4 is unreachable in the namespace: a connection can only reach the
  // server through a second lookup.
  const auto rebinding = std::make_shared<PublicResolver>(fixed_lookup(addresses({"1.2.3.4"})));
  // The first two cases must fail without a connection; the last two use the same names with a
  // loopback answer and must succeed, which proves the names and certificate work. The literal is
  // split after \xbc because a hex escape would otherwise swallow the "c" of "cher".
  const Case cases[] = {
      {"b\xc3\xbc"
       "cher.example",
       rebinding, false},
      {"-dash.example", rebinding, false},
      {"b\xc3\xbc"
       "cher.example",
       std::make_shared<LoopbackResolver>(), true},
      {"-dash.example", std::make_shared<LoopbackResolver>(), true},
  };
  for (const auto& c : cases) {
    auto client = public_http_client().resolver(c.resolver).extra_trust_pem(pki.ca_pem).build();
    ASSERT_TRUE(client.ok());
    // The server is shared by all cases, so only a rise over this count belongs to the current
    // one.
    const auto before = server->connections();
    auto r = run_sync(client->get("https://" + c.host + ":" + port + "/x", {}, BodySink{}));
    EXPECT_EQ(r.ok(), c.reaches_server) << c.host << ": " << (r.ok() ? "" : r.error().message);
    EXPECT_EQ(server->connections() > before, c.reaches_server) << c.host;
  }
  std::setlocale(LC_CTYPE, saved_locale.c_str());
}

}  // namespace
}  // namespace qev::http
