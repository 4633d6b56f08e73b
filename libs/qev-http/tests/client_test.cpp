// The client against a real server on loopback.
#include <gtest/gtest.h>

#include "qev/http/client.hpp"
#include "qev/http_test_server/server.hpp"
#include "qev/signal_server/test_pki.hpp"
#include "run_sync.hpp"

namespace qev::http {
namespace {

using namespace std::chrono_literals;
using http_test_server::Framing;
using http_test_server::HttpTestServer;
using http_test_server::Route;
using testing::run_sync;

// The result starts as an error and is overwritten when the transfer ends. The sink callbacks fill
// the other members along the way, so after a failure they still show how far the transfer got.
struct Fetched {
  tavro::support::Result<ResponseHead, HttpError> result = tavro::support::err(HttpError{});
  bool head_seen = false;
  std::string body;
  // Gets one entry per call of the data callback, so the sizes add up to body.size().
  std::vector<std::size_t> chunks;
};

// Builds a new client for each call, so no connection or setting carries over from one fetch to
// the next.
Fetched fetch(const ClientBuilder& builder, std::string url, Headers headers = {}) {
  auto client = builder.build();
  EXPECT_TRUE(client.ok());
  Fetched f;
  // Both callbacks write to f by reference, which holds because run_sync blocks until the transfer
  // has ended. Returning nullopt lets the transfer go on; returning an error would end it.
  BodySink sink{[&](const ResponseHead&) -> std::optional<HttpError> {
                  f.head_seen = true;
                  return std::nullopt;
                },
                [&](std::span<const std::uint8_t> data) -> std::optional<HttpError> {
                  f.body.append(data.begin(), data.end());
                  f.chunks.push_back(data.size());
                  return std::nullopt;
                }};
  f.result = run_sync(client->get(std::move(url), std::move(headers), sink));
  return f;
}

// Without an identity the server speaks plain http; FailuresBeforeAnyResponse relies on that when
// it allows https alone.
std::unique_ptr<HttpTestServer> start_server(std::optional<http_test_server::TlsIdentity> tls = std::nullopt) {
  auto server = HttpTestServer::start(std::move(tls));
  EXPECT_TRUE(server.ok());
  return std::move(*server);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheTrustedRootOnly) {
  auto pki = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
  auto server = start_server(http_test_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem});
  server->route("/hello", Route::text(200, "hello"));

  auto trusted = fetch(ClientBuilder().extra_trust_pem(pki.ca_pem).user_agent("qev-test/1"),
                       server->url("/hello"), {{"X-Probe", "1"}});
  ASSERT_TRUE(trusted.result.ok()) << trusted.result.error().message;
  EXPECT_EQ(trusted.result->status, 200u);
  EXPECT_EQ(trusted.body, "hello");
  // Exactly one request so far; the refused fetches below are measured against this count.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("user-agent"), "qev-test/1");
  EXPECT_EQ(server->requests()[0].header("x-probe"), "1");

  // Another root, or the system's: the certificate is refused.
  auto other = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
  // The other root is made for the same names, so a refusal can only come from the missing trust
  // in this server's root, not from a host mismatch.
  for (const auto& builder : {ClientBuilder().extra_trust_pem(other.ca_pem), ClientBuilder()}) {
    auto refused = fetch(builder, server->url("/hello"));
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().kind, HttpErrorKind::Tls) << refused.result.error().message;
    EXPECT_FALSE(refused.head_seen);
  }
  // Still the one request from the trusted fetch: a refused certificate ends the connection before
  // the path or headers are sent.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(HttpClient, BodiesArriveWhole) {
  auto server = start_server();
  Route chunked = Route::text(200, std::string(100000, 'c'));
  chunked.framing = Framing::Chunked;
  // 100000 bytes do not divide evenly by 7000: fourteen full chunks make 98000 and a last one
  // carries 2000, so a short final chunk is covered too.
  chunked.chunk_size = 7000;
  server->route("/chunked", chunked);
  Route until_close = Route::text(200, "to the end");
  // The closing connection is the only sign that the body is complete, so the client has to take
  // it as success and not as a broken transfer.
  until_close.framing = Framing::UntilClose;
  server->route("/close", until_close);
  Route big;
  // 3 << 20 is 3145728 bytes, made by the server instead of being held in the route as text.
  big.generated_bytes = 3u << 20;
  server->route("/big", big);
  server->route("/empty", Route::text(204, ""));

  auto a = fetch(ClientBuilder(), server->url("/chunked"));
  ASSERT_TRUE(a.result.ok()) << a.result.error().message;
  EXPECT_EQ(a.body, std::string(100000, 'c'));
  auto b = fetch(ClientBuilder(), server->url("/close"));
  ASSERT_TRUE(b.result.ok()) << b.result.error().message;
  EXPECT_EQ(b.body, "to the end");
  auto c = fetch(ClientBuilder(), server->url("/big"));
  ASSERT_TRUE(c.result.ok()) << c.result.error().message;
  EXPECT_EQ(c.body.size(), 3u << 20);
  EXPECT_EQ(c.body.substr(0, 3), "abc");
  auto d = fetch(ClientBuilder(), server->url("/empty"));
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(d.result->status, 204u);
  // A response without a body still runs the head callback.
  EXPECT_TRUE(d.head_seen);
  EXPECT_TRUE(d.body.empty());
  auto e = fetch(ClientBuilder(), server->url("/missing"));
  // An unrouted path answers 404, and that is an ok result: HttpError stands for a transfer that
  // failed, not for an HTTP error status.
  ASSERT_TRUE(e.result.ok());
  EXPECT_EQ(e.result->status, 404u);
}

TEST(HttpClient, StallsEndInTheStallLimit) {
  auto server = start_server();
  Route silent;
  silent.stall_before_head = true;
  server->route("/silent", silent);
  Route halfway;
  halfway.generated_bytes = 100000;
  halfway.stall_after_bytes = 5000;
  server->route("/halfway", halfway);

  // Connecting on loopback takes next to no time, so the 300 ms stall limit is the one that fires,
  // long before the 5 s connect limit could.
  const auto builder = ClientBuilder().stall_timeout(300ms).connect_timeout(5s);
  auto a = fetch(builder, server->url("/silent"));
  ASSERT_FALSE(a.result.ok());
  EXPECT_EQ(a.result.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(a.head_seen);
  auto b = fetch(builder, server->url("/halfway"));
  ASSERT_FALSE(b.result.ok());
  EXPECT_EQ(b.result.error().kind, HttpErrorKind::Timeout);
  // Here the head and the first 5000 of 100000 bytes arrive before the server goes quiet. What the
  // sink already received stays with the caller although the result is an error.
  EXPECT_TRUE(b.head_seen);
  EXPECT_EQ(b.body.size(), 5000u);
}

TEST(HttpClient, FailuresBeforeAnyResponse) {
  auto server = start_server();
  // The URL has to be taken while the server runs; after stop() its port no longer accepts
  // connections.
  const std::string gone = server->url("/x");
  server->stop();
  auto refused = fetch(ClientBuilder(), gone);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error().kind, HttpErrorKind::Connect);

  // The server is still stopped, so getting SchemeNotAllowed instead of Connect shows that the
  // scheme is checked before connecting.
  auto scheme = fetch(ClientBuilder().schemes({"https"}), gone);
  ASSERT_FALSE(scheme.result.ok());
  EXPECT_EQ(scheme.result.error().kind, HttpErrorKind::SchemeNotAllowed);

  // A malformed proxy is reported by build() itself, before there is a client to send with.
  auto bad_proxy = ClientBuilder().proxy("not a proxy").build();
  ASSERT_FALSE(bad_proxy.ok());
  EXPECT_EQ(bad_proxy.error().kind, HttpErrorKind::Build);
}

TEST(HttpClient, RedirectsFollowTheRule) {
  auto server = start_server();
  // The chain covers both forms of Location: a relative one with a query, then an absolute one.
  server->route("/start", Route::redirect(302, "/middle?x=1"));
  server->route("/middle", Route::redirect(307, server->url("/end")));
  server->route("/end", Route::text(200, "arrived"));
  server->route("/loop", Route::redirect(302, "/loop"));

  auto followed = fetch(ClientBuilder(), server->url("/start"));
  ASSERT_TRUE(followed.result.ok()) << followed.result.error().message;
  EXPECT_EQ(followed.body, "arrived");
  // The head carries the URL of the last hop, not the one that was asked for.
  EXPECT_EQ(followed.result->url, server->url("/end"));
  // The request went to "/middle?x=1"; routes and counts go by the path without its query.
  EXPECT_EQ(server->requests_to("/middle"), 1u);

  auto looped = fetch(ClientBuilder(), server->url("/loop"));
  ASSERT_FALSE(looped.result.ok());
  EXPECT_EQ(looped.result.error().kind, HttpErrorKind::Redirect);
  EXPECT_NE(looped.result.error().message.find("too many redirects"), std::string::npos);
  // The first request plus nine followed redirects make ten; the tenth redirect response is the
  // one that fails.
  EXPECT_EQ(server->requests_to("/loop"), 10u);

  // A rule that stops hands the redirect response over as the final one.
  auto stopped = fetch(ClientBuilder().redirect([](const auto&, const auto&) { return RedirectDecision{}; }),
                       server->url("/start"));
  ASSERT_TRUE(stopped.result.ok());
  EXPECT_EQ(stopped.result->status, 302u);
  EXPECT_EQ(stopped.result->header("location"), "/middle?x=1");
}

TEST(HttpClient, PostSendsItsBodyAndKeepsItOnlyThrough307And308) {
  auto server = start_server();
  server->route("/see-other", Route::redirect(303, "/landing"));
  server->route("/temporary", Route::redirect(307, "/landing"));
  server->route("/permanent", Route::redirect(308, "/landing"));
  server->route("/landing", Route::text(201, "ok"));
  auto client = ClientBuilder().build();
  struct Case {
    const char* path;
    const char* landing_method;
  };
  const std::string body(300'000, 'b');  // large enough that libcurl would ask to continue first
  for (const Case c :
       {Case{"/see-other", "GET"}, Case{"/temporary", "POST"}, Case{"/permanent", "POST"}}) {
    // The server's request list grows across the cases, so this case's POST is at index before and
    // its landing request at before + 1.
    const std::size_t before = server->requests().size();
    auto r = run_sync(client->post(server->url(c.path), {{"Content-Type", "application/json"}},
                                   body, BodySink{}));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, 201u) << c.path;
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 2) << c.path;
    EXPECT_EQ(requests[before].method, "POST") << c.path;
    EXPECT_EQ(requests[before].body, body) << c.path;
    EXPECT_EQ(requests[before].header("content-type"), "application/json") << c.path;
    // An Expect header would make the client wait for a 100 response before sending the body.
    EXPECT_FALSE(requests[before].header("expect").has_value()) << c.path;
    EXPECT_EQ(requests[before + 1].method, c.landing_method) << c.path;
    // The string_view makes this compare characters; two const char pointers would be compared by
    // address. After the 303 the GET must arrive with an empty body.
    EXPECT_EQ(requests[before + 1].body, c.landing_method == std::string_view("POST") ? body : "")
        << c.path;
  }
}

TEST(HttpClient, TheSinkCanStopTheTransfer) {
  auto server = start_server();
  Route big;
  big.generated_bytes = 8u << 20;
  server->route("/big", big);
  auto client = ClientBuilder().build();
  std::size_t received = 0;
  // A null head callback is allowed when only the data matters.
  BodySink sink{nullptr, [&](std::span<const std::uint8_t> data) -> std::optional<HttpError> {
                  received += data.size();
                  // The check follows the addition, so received ends above 100000 by at most the
                  // piece that crossed the limit.
                  if (received > 100000) return HttpError::of(HttpErrorKind::Aborted, "enough");
                  return std::nullopt;
                }};
  auto r = run_sync(client->get(server->url("/big"), {}, sink));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "enough");
  // The body has 8388608 bytes; staying below 1048576 shows that the transfer really stopped early
  // and was not read to its end first.
  EXPECT_LT(received, 1u << 20);
}

}  // namespace
}  // namespace qev::http
