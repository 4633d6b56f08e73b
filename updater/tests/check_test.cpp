// The update check against a loopback server.
#include <gtest/gtest.h>

#include "network_fixture.hpp"

namespace qev::updater {
namespace {

using testing::HttpTestServer;
using testing::Route;
using testing::run_sync;
using CheckResult = tavro::support::Result<std::optional<Update>, UpdaterError>;

// Builds a manifest with one top-level address and signature instead of a platforms object. extra
// lands just before the closing brace, so it has to start with a comma.
std::string manifest(const char* version, const char* extra = "") {
  return std::string(R"({"version":")") + version +
         R"(","notes":"Neu","pub_date":"2026-01-02T03:04:05Z",)" +
         R"("url":"https://dl.example/qev.deb","signature":"c2ln")" + extra + "}";
}

class CheckTest : public testing::NetworkTest {
 protected:
  CheckResult check(const Updater& u) { return run_sync(u.check()); }
};

// A 500 from the first endpoint must not end the check; the second one's manifest is used and each
// of its fields reaches the Update.
TEST_F(CheckTest, ServerErrorThenValidManifest) {
  server_->route("/a", Route::text(500, "down"));
  server_->route("/b", Route::text(200, manifest("1.1.0")));
  auto r = check(updater({server_->url("/a"), server_->url("/b")}));
  ASSERT_TRUE(r.ok()) << text(r.error());
  ASSERT_TRUE(r->has_value());
  const Update& u = **r;
  EXPECT_EQ(u.version, "1.1.0");
  EXPECT_EQ(u.current_version, "1.0.0");
  EXPECT_EQ(u.body, "Neu");
  EXPECT_EQ(u.date, "2026-01-02T03:04:05Z");
  // With no explicit target the Update reports the bare system name, without the architecture.
  EXPECT_EQ(u.target, "linux");
  EXPECT_EQ(u.download_url.text, "https://dl.example/qev.deb");
  EXPECT_EQ(u.signature, "c2ln");
  EXPECT_EQ(u.raw_json.at("notes"), "Neu");
  EXPECT_FALSE(u.timeout.has_value());
  const auto requests = server_->requests();
  // Two requests prove that the failing endpoint was really asked; index 1 is the request that got
  // the manifest.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("user-agent"), "qev-updater/2.13.2");
}

TEST_F(CheckTest, SequenceOfEndpoints) {
  // Starting a server and stopping it yields a port on which nothing listens any more, so
  // connecting to it fails quickly.
  auto gone = HttpTestServer::start().value();
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(gone->port()) + "/gone";
  gone->stop();
  server_->route("/404", Route::text(404, "no"));
  server_->route("/valid", Route::text(200, manifest("1.1.0")));
  server_->route("/not-json", Route::text(200, "<html>"));
  server_->route("/no-version", Route::text(200, R"({"notes":"x"})"));
  server_->route("/204", Route::text(204, ""));
  // The closing brace added by manifest falls inside the open pad string, and the text appended
  // here closes string and object. The body is thus valid JSON of just over 5 MiB, so only its
  // size can be the reason for refusal.
  Route huge =
      Route::text(200, manifest("1.1.0", R"(,"pad":")") + std::string(5u << 20, 'x') + "\"}");
  server_->route("/huge", huge);
  // Accepts the request but sends no response head, which is for the stall limit to end.
  Route silent;
  silent.stall_before_head = true;
  server_->route("/silent", silent);
  // A byte every 50 ms never trips the stall limit; the check's own limit ends it.
  Route dribbling = Route::text(200, manifest("1.1.0"));
  // The manifest has more than 100 bytes and would take over five seconds at this pace, while the
  // 400 ms limit of its case lets about eight through.
  dribbling.drip = std::chrono::milliseconds(50);
  server_->route("/dribbling", dribbling);

  // An empty error means that the check succeeds, and then an empty update means that it found
  // none.
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<std::string> update;  // the version found
    std::string error;                  // a part of the error text
    std::vector<std::string> never_asked;
    bool short_stall = false;
    bool short_limit = false;
  };
  // A failed connection, a 404 and a manifest without a version let the check go on to the next
  // endpoint. A body that is not JSON, an oversized one, a 204 and the overall time limit end it,
  // so /valid stays unasked. When all endpoints fail, an earlier connection error is reported
  // rather than the later 404; two 404s alone give the general message.
  const Case cases[] = {
      {{unreachable, server_->url("/404")},
       std::nullopt,
       "error sending request for url (" + unreachable,
       {}},
      {{server_->url("/not-json"), server_->url("/valid")}, std::nullopt, "not JSON", {"/valid"}},
      {{server_->url("/huge"), server_->url("/valid")}, std::nullopt, "larger than", {"/valid"}},
      {{server_->url("/no-version"), server_->url("/valid")}, "1.1.0", "", {}},
      {{unreachable, server_->url("/204"), server_->url("/valid")}, std::nullopt, "", {"/valid"}},
      {{server_->url("/404"), server_->url("/404")},
       std::nullopt,
       "Could not fetch a valid release JSON from the remote",
       {}},
      {{server_->url("/silent"), server_->url("/404")}, std::nullopt, "no data received", {}, true},
      {{server_->url("/dribbling"), server_->url("/valid")},
       std::nullopt,
       "timed out",
       {"/valid"},
       false,
       true},
  };
  for (const auto& c : cases) {
    // The server and its request log serve all cases, and the /no-version case does ask /valid, so
    // only the difference counts.
    const std::size_t valid_before = server_->requests_to("/valid");
    // Both limits are set anew for each case, so a short one does not carry over to the next.
    stall_limit_ = c.short_stall ? std::chrono::milliseconds(300) : std::chrono::seconds(10);
    check_limit_ = c.short_limit ? std::chrono::milliseconds(400) : std::chrono::minutes(2);
    auto r = check(updater(c.endpoints));
    const std::string what = c.endpoints[0];
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_NE(text(r.error()).find(c.error), std::string::npos)
          << what << ": " << text(r.error());
    } else {
      ASSERT_TRUE(r.ok()) << what << ": " << text(r.error());
      // Fatal on purpose: the version is read through the optional right after, which must not be
      // empty then.
      ASSERT_EQ(r->has_value(), c.update.has_value()) << what;
      if (c.update) {
        EXPECT_EQ((*r)->version, *c.update);
      }
    }
    if (!c.never_asked.empty()) {
      EXPECT_EQ(server_->requests_to("/valid"), valid_before) << what;
    }
  }
}

// The 204 answer keeps the outcome simple; the point is the address the server saw. The plus sign
// of 1.2.3+1 arrives as %2B in the path, encoded once, and the query is filled as well.
TEST_F(CheckTest, PlaceholdersAreFilled) {
  server_->route("/linux-x86_64/1.2.3%2B1", Route::text(204, ""));
  auto u = updater(
      {server_->url("/{{target}}-{{arch}}/{{current_version}}?t={{target}}&b={{bundle_type}}")},
      "1.2.3+1");
  auto r = check(u);
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/linux-x86_64/1.2.3%2B1?t=linux&b=unknown");
}

TEST(EndpointAddress, FillingAndRefusal) {
  EXPECT_EQ(percent_encode_version("1.2.3+1"), "1.2.3%2B1");
  // Control bytes, DEL and each byte of a UTF-8 character are encoded, while the space and the
  // dash pass through.
  EXPECT_EQ(percent_encode_version("a\x01\x7f\xc3\xa9 -z"), "a%01%7F%C3%A9 -z");
  // The target placeholder is written with percent-encoded braces and the others with plain ones;
  // both spellings have to be filled.
  const Url endpoint =
      parse_absolute_url(
          "https://u.example/%7B%7Btarget%7D%7D/{{arch}}?v={{current_version}}&b={{bundle_type}}")
          .value();
  // The version is handed over already encoded and must come out unchanged, not as %252B.
  auto filled = endpoint_address(endpoint, "1.0.0%2B1", "linux", "x86_64", "deb");
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->text, "https://u.example/linux/x86_64?v=1.0.0%2B1&b=deb");
  // A target with a space must be refused rather than put into the address.
  auto refused = endpoint_address(endpoint, "1.0.0", "li nux", "x86_64", "deb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, UpdaterErrorKind::UrlParse);
}

TEST_F(CheckTest, WhatCountsAsAnUpdate) {
  struct Case {
    const char* running;
    const char* release;
    bool downgrades;
    bool update;
  };
  // Build metadata counts, so +1 to +2 is an update, and dropping the +1 is a step down.
  // 1.2.4-beta.1 is above 1.2.3, but 1.2.3-rc.1 is below it. With downgrades allowed an older
  // release qualifies, yet the same version still does not.
  const Case cases[] = {
      {"1.2.3", "1.2.3", false, false},       {"1.2.3", "1.2.3", true, false},
      {"1.2.3", "1.2.2", false, false},       {"1.2.3", "1.2.2", true, true},
      {"1.2.3+1", "1.2.3+2", false, true},    {"1.2.3+1", "1.2.3", false, false},
      {"1.2.3", "1.2.4-beta.1", false, true}, {"1.2.3", "1.2.3-rc.1", false, false},
  };
  for (const auto& c : cases) {
    server_->route("/m", Route::text(200, manifest(c.release)));
    auto r = check(updater({server_->url("/m")}, c.running, c.downgrades));
    ASSERT_TRUE(r.ok()) << c.release;
    EXPECT_EQ(r->has_value(), c.update) << c.running << " -> " << c.release;
  }
  // A manifest without this program's entry fails even when it is not newer.
  server_->route(
      "/m",
      Route::text(
          200,
          R"({"version":"0.1.0","platforms":{"windows-x86_64":{"url":"https://x.example/","signature":"s"}}})"));
  // The only name tried is linux-x86_64, because this build has no package kind and so no
  // installer-specific candidate.
  auto r = check(updater({server_->url("/m")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

}  // namespace
}  // namespace qev::updater
