// The download against a loopback server: progress, verification and bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "minisign_fixture.hpp"
#include "network_fixture.hpp"

namespace qev::updater {
namespace {

using http_test_server::Framing;
using testing::HttpTestServer;
using testing::Route;
using testing::run_sync;

// The result starts as an Io error because a Result must hold something, so an Outcome whose
// download was never stored fails every ok() check. Events keep the order in which the callbacks
// ran, which the tests rely on through front() and back().
struct Outcome {
  tavro::support::Result<DownloadedPackage, UpdaterError> result =
      tavro::support::err(UpdaterError::plain(UpdaterErrorKind::Io));
  std::vector<std::string> events;  // "chunk <n> <total|null>", "finish"
  std::uint64_t received = 0;
};

class DownloadTest : public testing::NetworkTest {
 protected:
  // Built on first use and then shared by all tests of this suite, so signing and `pubkey` use the
  // same pair.
  static testing::MinisignKeys& keys() {
    static testing::MinisignKeys k("download-test");
    return k;
  }

  // Signs `content`, which need not be what the route serves: a test gets a verification failure
  // by passing other text here. The signed text "version:1.1.0" has to agree with `u.version`, as
  // requireSignedVersion is on.
  Update update_for(const std::string& url, const std::string& content,
                    const char* version = "1.1.0") {
    Update u;
    u.version = version;
    u.download_url = parse_absolute_url(url).value();
    u.signature = keys().sign(content, std::string("version:") + version);
    u.config.pubkey = keys().pubkey_base64();
    u.config.requireSignedVersion = true;
    u.transport = transport();
    return u;
  }

  // Both callbacks write into `r` by reference, so the download must be over before `r` is
  // returned; run_sync sees to that by handing back the final result.
  Outcome run(const Update& u) {
    Outcome r;
    r.result = run_sync(u.download(
        [&r](std::size_t chunk, std::optional<std::uint64_t> total) {
          r.received += chunk;
          r.events.push_back("chunk " + std::to_string(chunk) + " " +
                             (total ? std::to_string(*total) : "null"));
        },
        [&r] { r.events.push_back("finish"); }));
    return r;
  }
};

TEST_F(DownloadTest, StreamsIntoAPrivateFileAndVerifies) {
  const std::string content(50000, 'p');
  Route chunked = Route::text(200, content);
  chunked.framing = Framing::Chunked;
  // The 50000 bytes leave the server as 20000, 20000 and 10000. The client may cut them
  // differently, so the checks below add up sizes and do not count chunks.
  chunked.chunk_size = 20000;
  server_->route("/chunked", chunked);
  server_->route("/length", Route::text(200, content));

  for (const char* path : {"/chunked", "/length"}) {
    Outcome r = run(update_for(server_->url(path), content));
    ASSERT_TRUE(r.result.ok()) << text(r.result.error());
    EXPECT_EQ(r.result->size(), content.size());
    auto bytes = r.result->read_all();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
    struct stat st {};
    ASSERT_EQ(::fstat(r.result->fd(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);  // no name anyone could open
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events.back(), "finish");
    // Chunked framing carries no length, so the callback gets no total there; with a length each
    // chunk event repeats the full 50000.
    const std::string total =
        std::string(path) == "/length" ? std::to_string(content.size()) : "null";
    // `i + 1 < size` leaves out the last event, which is "finish" and has no total.
    for (std::size_t i = 0; i + 1 < r.events.size(); ++i)
      EXPECT_TRUE(r.events[i].ends_with(" " + total)) << r.events[i];
    EXPECT_EQ(r.received, content.size());
  }
  const auto requests = server_->requests();
  EXPECT_EQ(requests.back().header("accept"), "application/octet-stream");
  EXPECT_EQ(requests.back().header("user-agent"), "qev-updater/2.13.2");
}

TEST_F(DownloadTest, FailuresAndTheirEvents) {
  server_->route("/missing", Route::text(404, "gone"));
  server_->route("/broken", Route::text(500, "oops"));
  server_->route("/other", Route::text(200, "not the signed bytes"));
  server_->route("/empty", Route::text(200, ""));
  server_->route("/to-http", Route::redirect(302, "http://127.0.0.1:1/package"));
  // Sends 30000 of its 100000 bytes and then goes silent, so chunks are reported before the stall
  // limit ends it.
  Route stalled;
  stalled.generated_bytes = 100000;
  stalled.stall_after_bytes = 30000;
  server_->route("/stalled", stalled);
  Route dribbling;  // a byte every 50 ms: never stalled, yet never done
  dribbling.generated_bytes = 100000;
  dribbling.drip = std::chrono::milliseconds(50);
  server_->route("/dribbling", dribbling);

  // An empty `error` marks the one case that must succeed. `finished` is true for "/other" as
  // well: the whole body arrives and "finish" is reported before the signature is found not to
  // match.
  struct Case {
    const char* path;
    std::string error;
    bool any_chunk;
    bool finished;
  };
  const Case cases[] = {
      {"/missing", "`Download request failed with status: 404 Not Found`", false, false},
      {"/broken", "`Download request failed with status: 500 Internal Server Error`", false, false},
      {"/to-http", "`Download request failed with status: 302 Found`", false, false},
      {"/other", "signature verification failed", true, true},
      {"/empty", "", false, true},
      {"/stalled", "no data received for 300 ms", true, false},
      {"/dribbling", "timed out", true, false},
  };
  for (const auto& c : cases) {
    // Set before update_for, which takes the transport. The other paths get 10 s so that a slow
    // machine does not trip the stall limit in a case about something else.
    stall_limit_ = std::string(c.path) == "/stalled" ? std::chrono::milliseconds(300)
                                                     : std::chrono::seconds(10);
    auto u = update_for(server_->url(c.path), "the signed bytes");
    if (std::string(c.path) == "/dribbling") {
      // 1 s for the request, 1 s for the largest package at the slowest rate:
      // long enough for the first drip on a loaded machine.
      u.transport.check_limit = std::chrono::milliseconds(1000);
      u.transport.max_package_bytes = 1'000'000;
      u.transport.min_download_rate = 1'000'000;
      // 1000 ms plus 1000000 bytes at 1000000 bytes per second gives 2000 ms. The dribbling body
      // would need 100000 times 50 ms, about 5000 s, so the overall limit must end it.
      EXPECT_EQ(download_limit(u.transport), std::chrono::milliseconds(2000));
    }
    // The empty body needs a signature over zero bytes; the one made by update_for covers other
    // text.
    if (c.error.empty()) u.signature = keys().sign("", "version:1.1.0");
    Outcome r = run(u);
    if (c.error.empty()) {
      ASSERT_TRUE(r.result.ok()) << c.path << ": " << text(r.result.error());
      EXPECT_EQ(r.result->size(), 0u);
    } else {
      ASSERT_FALSE(r.result.ok()) << c.path;
      EXPECT_NE(text(r.result.error()).find(c.error), std::string::npos)
          << c.path << ": " << text(r.result.error());
    }
    // The first event is either a chunk or, for an empty body, "finish" at once. No events at all
    // makes both this check and the next one false.
    EXPECT_EQ(!r.events.empty() && r.events.front() != "finish", c.any_chunk) << c.path;
    EXPECT_EQ(!r.events.empty() && r.events.back() == "finish", c.finished) << c.path;
  }
}

TEST_F(DownloadTest, OversizeBodiesAreRefusedAtTheCeiling) {
  Route announced;
  announced.generated_bytes = 4u << 20;
  server_->route("/announced", announced);
  Route unannounced = announced;
  // Without an announced length the size shows only as bytes come in, so this route tests the
  // running count and "/announced" tests the header check. Both offer 4194304 bytes against a
  // limit of 100000.
  unannounced.framing = Framing::Chunked;
  server_->route("/unannounced", unannounced);

  for (const char* path : {"/announced", "/unannounced"}) {
    auto u = update_for(server_->url(path), "x");
    u.transport.max_package_bytes = 100000;
    Outcome r = run(u);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().kind, UpdaterErrorKind::PackageTooLarge) << path;
    EXPECT_EQ(text(r.result.error()),
              "The update package is larger than the limit of 100000 bytes.");
    // The chunk that would cross the ceiling must not be reported, so the sum stays within it even
    // for the unannounced body.
    EXPECT_LE(r.received, 100000u) << path;
    if (std::string(path) == "/announced") {
      EXPECT_TRUE(r.events.empty());
    }
  }
  EXPECT_EQ(build_max_package_bytes(), std::uint64_t{1} << 30);

  // A server announcing 2 GiB under the build's own ceiling: refused from the
  // head, before a byte of the body is kept.
  Route huge;
  // The body is only 1 MiB and would fit under the ceiling of 1073741824 bytes; the announced
  // 2147483648 alone can cause the refusal.
  huge.generated_bytes = 1 << 20;
  huge.content_length = std::to_string(std::uint64_t{2} << 30);
  server_->route("/huge", huge);
  auto u = update_for(server_->url("/huge"), "x");
  u.transport.max_package_bytes = build_max_package_bytes();
  Outcome r = run(u);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().kind, UpdaterErrorKind::PackageTooLarge);
  EXPECT_EQ(r.received, 0u);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(DownloadTest, HttpsIsRequiredUnlessInsecureTransportIsAllowed) {
  auto plain = HttpTestServer::start().value();
  plain->route("/p", Route::text(200, "plain package"));
  auto u = update_for(plain->url("/p"), "plain package");
  Outcome refused = run(u);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(text(refused.result.error()),
            "The update download address must use a secure protocol like `https`.");
  // The address is refused before a socket is opened, so the server never sees a connection.
  EXPECT_EQ(plain->connections(), 0u);

  // The same update goes through once this flag is set, which shows that the scheme was the only
  // obstacle.
  u.config.dangerousInsecureTransportProtocol = true;
  Outcome allowed = run(u);
  ASSERT_TRUE(allowed.result.ok()) << text(allowed.result.error());
  EXPECT_EQ(allowed.result->size(), 13u);
}

TEST_F(DownloadTest, AnnouncedTotalFromOddLengths) {
  auto plain = HttpTestServer::start().value();
  const std::string body(42, 'b');
  struct Case {
    const char* value;
    std::string total;
  };
  // A leading plus sign is accepted and gives 42. The second value does not fit in 64 bits and
  // counts as an unknown total, not as a package that is too large, so the download still
  // succeeds.
  const Case cases[] = {{"+42", "42"}, {"99999999999999999999999", "null"}};
  for (const auto& c : cases) {
    Route r = Route::text(200, body);
    r.content_length = c.value;
    plain->route("/odd", r);
    auto u = update_for(plain->url("/odd"), body);
    u.config.dangerousInsecureTransportProtocol = true;
    Outcome run_ = run(u);
    ASSERT_TRUE(run_.result.ok()) << c.value << ": " << text(run_.result.error());
    ASSERT_FALSE(run_.events.empty());
    EXPECT_EQ(run_.events.front(), "chunk 42 " + c.total) << c.value;
  }
}

}  // namespace
}  // namespace qev::updater
