/*
 * Checks the parsing side of the frame scheme with plain calls, no web view involved. A table
 * feeds parse_frames_request a method, origin, path and query, and its rows carry a variant
 * holding either the expected error or the expected parsed request. The loop picks its assertions
 * by the alternative held, so refusals and accepted requests share one table. Two further tests
 * pin the status codes and response headers, and how a URI is split into the path and query that
 * the parser takes.
 */
#include "qev/app/frames/protocol.hpp"

#include <gtest/gtest.h>

namespace qev::app::frames {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kOrigin = "qev-app://localhost";

using Want = std::variant<FrameRequestError, HelloRequest, NextRequest>;
// The views point at string literals and at kOrigin, which outlive the table. A row built from a
// temporary std::string would leave them dangling.
struct Case {
  const char* name;
  std::string_view method;
  std::optional<std::string_view> origin;
  std::string_view path;
  std::string_view query;
  Want want;
};
HelloRequest hello(bool sw) {
  return HelloRequest{sw};
}
// The defaults are those the parser must fill in itself: the row with an empty query expects I420
// and a wait of 1000 ms.
NextRequest next(std::uint32_t id, media::PacketFormat f = media::PacketFormat::I420,
                 std::chrono::milliseconds wait = 1000ms) {
  return NextRequest{id, f, wait};
}

// Some rows fix the order and the handling of repeats. The post row has no origin either and still
// expects Method, so the method is judged before the origin. A repeated sw keeps true once it was
// set (sw=1&sw=0), while for a repeated fmt the last one counts.
TEST(FramesRequest, Parse) {
  using E = FrameRequestError;
  using F = media::PacketFormat;
  // Limits in the rows: ids are 32 bits wide, so 4294967295 passes, also with a leading plus, and
  // 4294967296 is a path error. A wait of 5000 is cut to 2000 ms, but twenty nines do not fit in
  // 64 bits and give a query error instead of the cap. Origins are compared as a whole, so a port,
  // a trailing slash or a control byte makes them foreign.
  const Case cases[] = {
      {"hello", "GET", kOrigin, "/hello", "", hello(false)},
      {"double slash hello", "GET", kOrigin, "//hello", "", hello(false)},
      {"every page origin", "GET", "https://qev.localhost", "/hello", "", hello(false)},
      {"http page origin", "GET", "http://qev.localhost", "/hello", "", hello(false)},
      {"post", "POST", std::nullopt, "/hello", "", E::Method},
      {"head", "HEAD", kOrigin, "/hello", "", E::Method},
      {"lower-case get", "get", kOrigin, "/hello", "", E::Method},
      {"no origin", "GET", std::nullopt, "/hello", "", E::Origin},
      {"origin case", "GET", "QEV://localhost", "/hello", "", E::Origin},
      {"origin port", "GET", "qev-app://localhost:80", "/hello", "", E::Origin},
      {"origin slash", "GET", "qev-app://localhost/", "/hello", "", E::Origin},
      {"origin control byte", "GET", "qev-app://localhost\x01", "/hello", "", E::Origin},
      {"hello trailing slash", "GET", kOrigin, "/hello/", "", E::Path},
      {"next trailing slash", "GET", kOrigin, "/s/7/next/", "", E::Path},
      {"id not a number", "GET", kOrigin, "/s/x/next", "", E::Path},
      {"id too large", "GET", kOrigin, "/s/4294967296/next", "", E::Path},
      {"id empty", "GET", kOrigin, "/s//next", "", E::Path},
      {"root", "GET", kOrigin, "/", "", E::Path},
      {"sw=1 then sw=0", "GET", kOrigin, "/hello", "sw=1&sw=0", hello(true)},
      {"only ampersands", "GET", kOrigin, "/hello", "&&", hello(false)},
      {"sw=2", "GET", kOrigin, "/hello", "sw=2", E::Query},
      {"debug=1", "GET", kOrigin, "/hello", "debug=1", E::Query},
      {"bare sw", "GET", kOrigin, "/hello", "sw", E::Query},
      {"next defaults", "GET", kOrigin, "/s/7/next", "", next(7)},
      {"largest id with plus", "GET", kOrigin, "/s/+4294967295/next", "", next(4294967295)},
      {"wait capped", "GET", kOrigin, "/s/7/next", "wait=5000", next(7, F::I420, 2000ms)},
      {"wait plus", "GET", kOrigin, "/s/7/next", "wait=+300", next(7, F::I420, 300ms)},
      {"wait zero", "GET", kOrigin, "/s/7/next", "wait=0", next(7, F::I420, 0ms)},
      {"wait huge", "GET", kOrigin, "/s/7/next", "wait=99999999999999999999", E::Query},
      {"wait empty", "GET", kOrigin, "/s/7/next", "wait=", E::Query},
      {"wait negative", "GET", kOrigin, "/s/7/next", "wait=-1", E::Query},
      {"fmt upper case", "GET", kOrigin, "/s/7/next", "fmt=RGBA", E::Query},
      {"later fmt wins", "GET", kOrigin, "/s/7/next", "fmt=rgba&fmt=i420", next(7, F::I420)},
      {"rgba", "GET", kOrigin, "/s/7/next", "fmt=rgba&wait=10", next(7, F::Rgba, 10ms)},
      {"percent not decoded", "GET", kOrigin, "/s/7/next", "fmt=%72gba", E::Query},
      {"sw on next", "GET", kOrigin, "/s/7/next", "sw=1", E::Query},
  };
  for (const auto& c : cases) {
    auto r = parse_frames_request(c.method, c.origin, c.path, c.query);
    if (const auto* e = std::get_if<FrameRequestError>(&c.want)) {
      // ASSERT rather than EXPECT, since error() is read next. It also ends the whole test, so the
      // rows after a failing one do not run.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *e) << c.name;
    } else if (const auto* h = std::get_if<HelloRequest>(&c.want)) {
      // ok() has to come first: the short circuit keeps a failed result from being dereferenced.
      ASSERT_TRUE(r.ok() && std::holds_alternative<HelloRequest>(*r)) << c.name;
      EXPECT_EQ(std::get<HelloRequest>(*r).software, h->software) << c.name;
    } else {
      const auto& want = std::get<NextRequest>(c.want);
      ASSERT_TRUE(r.ok() && std::holds_alternative<NextRequest>(*r)) << c.name;
      const auto& n = std::get<NextRequest>(*r);
      EXPECT_EQ(n.subscription, want.subscription) << c.name;
      EXPECT_EQ(n.format, want.format) << c.name;
      EXPECT_EQ(n.wait, want.wait) << c.name;
    }
  }
}

// Origin and NotOwner both map to 403, so a client cannot tell them apart by the status.
TEST(FramesRequest, StatusesAndHeaders) {
  EXPECT_EQ(status_of(FrameRequestError::Method), 405);
  EXPECT_EQ(status_of(FrameRequestError::Origin), 403);
  EXPECT_EQ(status_of(FrameRequestError::Path), 404);
  EXPECT_EQ(status_of(FrameRequestError::Query), 400);
  EXPECT_EQ(status_of(FrameRequestError::NotOwner), 403);
  EXPECT_EQ(status_of(FrameRequestError::Gone), 410);
  SchemeResponse own;
  frame_response_headers(own, kOrigin);
  EXPECT_EQ(own.header("Cache-Control"), "no-store");
  EXPECT_EQ(own.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(own.header("access-control-expose-headers"), "X-Qev-State");
  // The allowed origin depends on who asks, so a cache must keep answers for different origins
  // apart.
  EXPECT_EQ(own.header("vary"), "Origin");
  EXPECT_EQ(own.header("access-control-allow-origin"), kOrigin);
  SchemeResponse foreign;
  frame_response_headers(foreign, "https://example.org");
  // Without this header the browser withholds the answer from the foreign page's script.
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

TEST(FramesRequest, SplitsUris) {
  // The fragment is dropped and the query comes without its question mark, otherwise unchanged.
  auto r = SchemeRequest::from_uri("GET", "qev-frames://localhost/s/7/next?wait=0&fmt=rgba#x",
                                   "qev-app://localhost");
  EXPECT_EQ(r.path, "/s/7/next");
  EXPECT_EQ(r.query, "wait=0&fmt=rgba");
  // A URI with no path gives an empty path, not "/". A query directly after the host is still
  // found.
  auto bare = SchemeRequest::from_uri("GET", "qev-frames://localhost", std::nullopt);
  EXPECT_EQ(bare.path, "");
  EXPECT_EQ(SchemeRequest::from_uri("GET", "qev-frames://h?sw=1", std::nullopt).query, "sw=1");
}

}  // namespace
}  // namespace qev::app::frames
