// Downloads against a real HTTPS server on loopback, the manager's
// operations, and the public client's refusals.
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "qev/http/public.hpp"
#include "qev/http_test_server/server.hpp"
#include "qev/models/manager.hpp"
#include "qev/signal_server/test_pki.hpp"

namespace qev::models {
namespace {

using namespace std::chrono_literals;
using http_test_server::Framing;
using http_test_server::HttpTestServer;
using http_test_server::Route;

// Stands in for the status sink of a download and keeps only the last values. Setting and emitting
// are counted apart, so a test can tell a stored value from one that was announced.
struct Recorder : DownloadStatus {
  void set(Phase p, std::uint64_t b, std::uint16_t f) override {
    phase = p;
    bytes = b;
    files = f;
    // Runs after the three fields are stored, so a callback can read `phase` as well as the byte
    // count. It runs inside the reporting call, which lets a test cancel in the middle of a body.
    if (on_set) on_set(b);
  }
  void emit() override { ++emits; }
  Phase phase = Phase::Missing;
  std::uint64_t bytes = 0;
  std::uint16_t files = 0;
  int emits = 0;
  std::function<void(std::uint64_t)> on_set;
};

Route file_route(const std::string& data) {
  Route r;
  r.body = data;
  return r;
}

// The answer to a resumed request. The end in Content-Range is inclusive: 3000 bytes from 1200
// give "bytes 1200-2999/3000" and a body of 1800. `from` has to lie below the size, since past the
// end `substr` throws.
Route range_route(const std::string& data, std::uint64_t from) {
  Route r;
  r.status = 206;
  r.body = data.substr(from);
  r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                     std::to_string(data.size() - 1) + "/" +
                                     std::to_string(data.size())}};
  return r;
}

class Download : public testing::ModelFolder {
 protected:
  void SetUp() override {
    ModelFolder::SetUp();
    auto pki = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
    auto s =
        HttpTestServer::start(http_test_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem});
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    // The server's certificate comes from a CA made for this test, so the client has to be given
    // that CA or the TLS handshake fails.
    auto client = http::ClientBuilder().schemes({"https"}).extra_trust_pem(pki.ca_pem).build();
    ASSERT_TRUE(client.ok());
    fetcher = http_range_fetcher(std::make_shared<const http::HttpClient>(std::move(*client)));
  }
  // Has to match what `source_address` builds from the repository address that `run` passes,
  // otherwise the routes are not hit.
  std::string path_of(const ModelFile& row) {
    return "/repo/resolve/" + std::string(kRevision) + "/" + row.path;
  }
  // Every file of the small model on disk but `except`.
  void lay_all_but(const ModelFile& except) {
    // With one file left to fetch, the request counts and byte totals of a test depend on that
    // file alone.
    for (const auto& row : small.cat.files(ModelId::Small))
      if (row.path != except.path) lay(row, small.content(row.path));
  }
  // Runs the download on the calling thread with the fixture's shared parts. The token is not
  // renewed between runs, so once a test has cancelled it, a later run needs a token of its own.
  DownloadResult run(ModelId id = ModelId::Small, const Catalogue* cat = nullptr) {
    DownloadInput in;
    in.catalogue = cat ? cat : &small.cat;
    in.model = id;
    in.folder = folder;
    in.repository = server->url("/repo");
    in.fetcher = other_fetcher ? other_fetcher : fetcher.get();
    in.token = &token;
    in.status = &rec;
    in.free_space = [this](const fs::path&) { return free; };
    // `now` stands still unless a test moves it, so elapsed time plays no part in progress reports
    // here.
    in.clock = [this] { return now; };
    return download_model(in);
  }
  // Throws when the part does not exist, so calling it also asserts that the part is still there.
  std::uint64_t part_size(const ModelFile& row) {
    return fs::file_size(folder / (row.path + ".part"));
  }

  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<RangeFetcher> fetcher;
  // Not owned. When set it replaces the HTTPS fetcher in `run`, and it has to outlive that call.
  RangeFetcher* other_fetcher = nullptr;
  CancelToken token;
  Recorder rec;
  std::optional<std::uint64_t> free = 1u << 30;
  std::chrono::steady_clock::time_point now{};
};

TEST(RangeCheck, ResponsesAreJudgedAgainstOffsetAndSize) {
  // One response head judged for a file of 200 bytes. An empty `length` or `range` means the
  // server did not send that header.
  struct Case {
    unsigned status;
    std::optional<std::uint64_t> length;
    std::optional<std::string> range;
    std::uint64_t offset;
    RangeVerdict verdict;
  };
  // At offset 0 only a 200 with the exact length is appended, and even a well-formed 206 is
  // refused. At offset 100 a 206 has to start at 100, name 200 as the total and announce 100
  // bytes. A 200 with the full length means the range was ignored, so the download restarts, while
  // a 200 with another length means a different file.
  const Case cases[] = {
      {200, 200, {}, 0, RangeVerdict::Append},
      {200, 199, {}, 0, RangeVerdict::Integrity},
      {206, 200, "bytes 0-199/200", 0, RangeVerdict::Network},
      {500, 200, {}, 0, RangeVerdict::Network},
      {206, 100, "bytes 100-199/200", 100, RangeVerdict::Append},
      {206, 100, "bytes +100-+199/+200", 100, RangeVerdict::Append},
      {206, 100, "bytes 100-199/201", 100, RangeVerdict::Integrity},
      {206, 100, "bytes 99-199/200", 100, RangeVerdict::Integrity},
      {206, 100, "items 100-199/200", 100, RangeVerdict::Integrity},
      {206, 100, "bytes  100-199/200", 100, RangeVerdict::Integrity},
      {206, 99, "bytes 100-199/200", 100, RangeVerdict::Integrity},
      {206, {}, "bytes 100-199/200", 100, RangeVerdict::Integrity},
      {206, 100, {}, 100, RangeVerdict::Integrity},
      {200, 200, {}, 100, RangeVerdict::Restart},
      {200, 150, {}, 100, RangeVerdict::Integrity},
      {404, 100, {}, 100, RangeVerdict::Network},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_range_response({c.status, c.length, c.range}, c.offset, 200), c.verdict)
        << c.status << " " << c.range.value_or("-") << " at " << c.offset;
  // The trailing slash of the repository address is not doubled.
  EXPECT_EQ(source_address("https://hub.example/m/", "a/b.bin"),
            "https://hub.example/m/resolve/" + std::string(kRevision) + "/a/b.bin");
}

TEST(Progress, EmitsFirstThenPerMebibyteOrQuarterSecond) {
  Recorder rec;
  std::chrono::steady_clock::time_point now{};
  ProgressReporter r(
      rec, [&] { return now; }, 0, 0);
  // Reports come at 0, 100, 200 and 300 ms with 0, 500000, 1000000 and 1500000 bytes. The first is
  // emitted at once. The second and third stay below both 1048576 bytes and 250 ms, and the fourth
  // passes both limits, so the count goes from 1 to 2.
  for (int i = 1; i <= 4; ++i) {
    r.report(static_cast<std::uint64_t>(i - 1) * 500000);
    EXPECT_EQ(rec.emits, i == 4 ? 2 : 1) << i;
    now += 100ms;
  }
  EXPECT_EQ(rec.bytes, 1500000u);
}

TEST_F(Download, FetchesVerifiesAndPlacesTheMissingFiles) {
  for (const auto& row : small.cat.files(ModelId::Small))
    server->route(path_of(row), file_route(small.content(row.path)));
  auto r = run();
  ASSERT_EQ(r.outcome, Outcome::Done) << static_cast<int>(r.error);
  for (const auto& row : small.cat.files(ModelId::Small)) {
    EXPECT_EQ(file_size_no_follow(folder / row.path).value, row.size);
    EXPECT_FALSE(fs::exists(folder / (row.path + ".part")));
    auto req = server->requests();
    EXPECT_EQ(server->requests_to(path_of(row)), 1u);
  }
  // Sizes, offsets and digests refer to the plain bytes of the file. With a compressed body the
  // announced length and the ranges would count encoded bytes instead.
  EXPECT_EQ(server->requests()[0].header("accept-encoding"), "identity");
  // A download from byte 0 sends no Range header, which fits the rule that only a 200 is accepted
  // at offset 0.
  EXPECT_FALSE(server->requests()[0].header("range"));
  // Two files of the model's own and two shared ones.
  EXPECT_EQ(rec.files, 4);

  // A second run verifies what is there and asks the network nothing.
  const auto before = server->requests().size();
  free.reset();  // nor the free space
  EXPECT_EQ(run().outcome, Outcome::Done);
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(Download, ADroppedConnectionKeepsThePartAndTheNextRunResumesIt) {
  const auto& row = small.cat.own[0][0];
  const std::string& data = small.content(row.path);
  lay_all_but(row);
  Route cut = file_route(data.substr(0, 1200));
  cut.content_length = std::to_string(data.size());  // announces all, sends 1200 and closes
  server->route(path_of(row), cut);
  auto first = run();
  EXPECT_EQ(first.outcome, Outcome::Failed);
  EXPECT_EQ(first.error, ModelError::Network);
  EXPECT_EQ(part_size(row), 1200u);
  // The other three files hold 4300 bytes and the part 1200, so the status read from disk shows
  // 5500 of 7300.
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Small).bytes_downloaded,
            small.cat.total_bytes(ModelId::Small) - (data.size() - 1200));

  server->route(path_of(row), range_route(data, 1200));
  ASSERT_EQ(run().outcome, Outcome::Done);
  // The open-ended range starts at the first byte not yet on disk, which shows that the run
  // resumed and did not fetch the file again.
  EXPECT_EQ(server->requests().back().header("range"), "bytes=1200-");
  // The digest covers the 1200 bytes of the first run and the 1800 of the second, so a gap or an
  // overlap at the seam would show here.
  EXPECT_EQ(verify_file_digest(folder / row.path, row), Verify::Ok);
}

TEST_F(Download, ResumeAnswersDecideRestartOrFailure) {
  const auto& row = small.cat.own[0][0];
  const std::string& data = small.content(row.path);
  // One server answer to a run that finds a part of 1000 correct bytes. `requests` counts what
  // that run alone sends for the file.
  struct Case {
    const char* name;
    Route route;
    Outcome outcome;
    std::optional<ModelError> error;
    std::uint64_t part_after;  // when the run fails
    std::size_t requests;
  };
  std::string wrong = data;
  // Byte 2500 lies in the resumed stretch. The length stays right, so only the digest can tell
  // that the file is wrong.
  wrong[2500] = static_cast<char>(wrong[2500] ^ 0x40);
  // A 200 with the full length replaces the part and succeeds. A 200 with 3001 bytes is refused on
  // its head, so the 1000 bytes stay. The 416 drops the part and asks again, and the same route
  // answers 416 once more, which ends the run. After a digest mismatch the bytes are worthless, so
  // nothing of them may be left to resume from.
  const Case cases[] = {
      {"200 restarts", file_route(data), Outcome::Done, {}, 0, 1},
      {"200 of another length", file_route(data + "x"), Outcome::Failed, ModelError::Integrity,
       1000, 1},
      {"416 restarts once, then fails", Route::text(416, ""), Outcome::Failed, ModelError::Network,
       0, 2},
      {"digest mismatch", range_route(wrong, 1000), Outcome::Failed, ModelError::Integrity, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, including a finished file, which would otherwise
    // make the next run send no request.
    fs::remove_all(base);
    lay_all_but(row);
    lay(row, data.substr(0, 1000), true);
    server->route(path_of(row), c.route);
    // The server's count runs on through all cases, so only the difference belongs to this one.
    const auto before = server->requests_to(path_of(row));
    auto r = run();
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.error) EXPECT_EQ(r.error, *c.error);
    EXPECT_EQ(server->requests_to(path_of(row)) - before, c.requests);
    if (c.requests == 2)
      EXPECT_FALSE(server->requests().back().header("range"));  // the retry asks for all
    if (c.outcome == Outcome::Done) {
      EXPECT_EQ(verify_file_digest(folder / row.path, row), Verify::Ok);
    } else {
      EXPECT_FALSE(fs::exists(folder / row.path));  // never promoted
      // A part that was deleted is accepted too; the length is compared only when the file is
      // still there.
      if (fs::exists(folder / (row.path + ".part"))) EXPECT_EQ(part_size(row), c.part_after);
    }
  }
}

// The client stops at the announced length, so an overlong body only comes
// from a fetcher that lets it through; the run must still refuse it.
struct OverlongFetcher : RangeFetcher {
  FetchEnd fetch_range(const std::string&, std::optional<std::uint64_t> offset, RangeSink& sink,
                       const CancelToken&) override {
    // Useful only for a resumed run: a missing offset becomes 0, and a 206 at offset 0 is refused
    // before any body byte is taken.
    const std::uint64_t o = offset.value_or(0);
    // The head is consistent with a file of 3000 bytes, the size of the row under test. At offset
    // 1000 it announces 2000 bytes as "bytes 1000-2999/3000", so it passes the range check and the
    // fault lies in the body alone.
    if (!sink.on_head({206, 3000 - o, "bytes " + std::to_string(o) + "-2999/3000"}))
      return FetchEnd::Stopped;
    // One byte more than announced: 2001 at offset 1000.
    std::vector<std::uint8_t> chunk(3000 - o + 1, 7);
    return sink.on_data(chunk) ? FetchEnd::Complete : FetchEnd::Stopped;
  }
};

TEST_F(Download, AnOverlongBodyEmptiesThePart) {
  const auto& row = small.cat.own[0][0];
  lay_all_but(row);
  lay(row, small.content(row.path).substr(0, 1000), true);
  OverlongFetcher overlong;
  other_fetcher = &overlong;
  auto r = run();
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_EQ(r.error, ModelError::Integrity);
  // The part is emptied and not cut back to its first 1000 bytes, so the next run starts at byte
  // 0.
  EXPECT_EQ(part_size(row), 0u);
  EXPECT_FALSE(fs::exists(folder / row.path));
}

TEST_F(Download, CancelMidBodyKeepsTheBytesAndSpaceIsCheckedBeforeAnyRequest) {
  const auto& row = small.cat.own[0][0];
  lay_all_but(row);
  Route slow = file_route(small.content(row.path));
  slow.drip = 1ms;
  server->route(path_of(row), slow);
  // The three files on disk make up 4300 of 7300 bytes, so the threshold of 4305 is reached once
  // five bytes of the missing file have been reported. The phase test keeps reports from other
  // phases from cancelling the run before its request.
  rec.on_set = [&](std::uint64_t bytes) {
    if (rec.phase == Phase::Downloading &&
        bytes >= small.cat.total_bytes(ModelId::Small) - row.size + 5)
      token.cancel();
  };
  EXPECT_EQ(run().outcome, Outcome::Cancelled);
  const auto kept = part_size(row);
  EXPECT_GE(kept, 5u);
  // The slow body is what leaves the part incomplete; at full speed all 3000 bytes could arrive
  // before the cancel takes effect.
  EXPECT_LT(kept, row.size);
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Small).bytes_downloaded,
            small.cat.total_bytes(ModelId::Small) - row.size + kept);

  // The real base model needs about 4.2 GB; 2 GB free refuses before any request.
  const auto requests = server->requests().size();
  free = 2'000'000'000;
  // The fixture's token is already cancelled and would end this run as Cancelled before the space
  // check could be seen.
  CancelToken fresh;
  rec.on_set = nullptr;
  DownloadInput in;
  in.catalogue = &production_catalogue();
  in.model = ModelId::Base;
  // An empty place, so no file on disk lowers the 4164096058 bytes that have to be fetched.
  in.folder = root / "other" / "AI" / "MagentaRealtime2";
  in.repository = server->url("/repo");
  in.fetcher = fetcher.get();
  in.token = &fresh;
  in.status = &rec;
  in.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(2'000'000'000); };
  auto r = download_model(in);
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_EQ(r.error, ModelError::InsufficientSpace);
  EXPECT_EQ(server->requests().size(), requests);
}

TEST_F(Download, PublicFetcherRefusesPlainHttpAndLoopback) {
  auto client = http::public_http_client().connect_timeout(20s).stall_timeout(45s).build();
  ASSERT_TRUE(client.ok());
  auto pub = http_range_fetcher(std::make_shared<const http::HttpClient>(std::move(*client)));
  server->route("/x", file_route("abc"));
  // Accepts every head and every chunk, so a refusal can only come from the client.
  RangeSink sink{[](const RangeHead&) { return true; },
                 [](std::span<const std::uint8_t>) { return true; }};
  std::string plain = server->url("/x");
  // Replaces the five letters of "https" and keeps host and port, so both addresses point at the
  // same server.
  plain.replace(0, 5, "http");
  for (const auto& url : {server->url("/x"), plain})
    EXPECT_EQ(pub->fetch_range(url, std::nullopt, sink, CancelToken{}), FetchEnd::NetworkError)
        << url;
  EXPECT_EQ(server->requests().size(), 0u);
}

// Tests of the manager, whose transfers run on another thread than the test. It reuses the server
// and routes of `Download` but not its `fetcher`, because each start takes ownership of a fetcher
// of its own.
class Manager : public Download {
 protected:
  ManagerOptions options() {
    ManagerOptions o;
    o.catalogue = &small.cat;
    o.repository = server->url("/repo");
    // Called from the test's thread as well as the transfer's, hence the lock. The callback uses
    // members of the fixture, which outlive a manager declared inside a test body.
    o.emit = [this](const std::string& list) {
      std::lock_guard lk(m);
      lists.push_back(nlohmann::json::parse(list));
      cv.notify_all();
    };
    o.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1u << 30); };
    return o;
  }
  std::unique_ptr<RangeFetcher> make_fetcher() {
    auto pki_client = http::ClientBuilder().schemes({"https"}).extra_trust_pem(ca).build();
    return http_range_fetcher(std::make_shared<const http::HttpClient>(std::move(*pki_client)));
  }
  // Calls the setup of `ModelFolder` and skips that of `Download`, so `fetcher` stays null in
  // these tests. The CA is kept because `make_fetcher` builds a new client each time.
  void SetUp() override {
    ModelFolder::SetUp();
    auto pki = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
    ca = pki.ca_pem;
    auto s =
        HttpTestServer::start(http_test_server::TlsIdentity{pki.chain_pem(), pki.leaf_key_pem});
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
  }
  // Waits until an emitted list shows `phase` for the model.
  void wait_for(ModelId id, const char* phase, std::uint64_t min_bytes = 0) {
    // Looks at the newest list only, so a phase that passes quickly can be missed; wait for one
    // that lasts. The list is indexed by model, Small first and Base second. A timeout ends this
    // helper but not the test that called it.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] {
      if (lists.empty()) return false;
      const auto& s = lists.back()[static_cast<std::size_t>(id)];
      return s["phase"] == phase && s["bytesDownloaded"].get<std::uint64_t>() >= min_bytes;
    })) << lists.back().dump();
  }
  // Every file of the small model, one byte a millisecond.
  void route_small_slowly() {
    // The 7300 bytes take several seconds this way, which leaves time to act while the transfer is
    // running.
    for (const auto& row : small.cat.files(ModelId::Small)) {
      Route r = file_route(small.content(row.path));
      r.drip = 1ms;
      server->route(path_of(row), r);
    }
  }
  std::string ca;
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> lists;
};

TEST_F(Manager, OneTransferAtATimeAndPauseKeepsItsBytes) {
  route_small_slowly();
  ModelDownloadManager mgr(options());
  EXPECT_EQ(mgr.pause(ModelId::Small, folder), std::nullopt);  // idle: only emits
  EXPECT_EQ(lists.size(), 1u);
  ASSERT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), std::nullopt);
  // While a transfer runs, a second start is refused for the same model too, and pausing or
  // deleting the other model is refused as well.
  EXPECT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), ModelError::AlreadyDownloading);
  EXPECT_EQ(mgr.start(ModelId::Base, folder, make_fetcher()), ModelError::AlreadyDownloading);
  EXPECT_EQ(mgr.pause(ModelId::Base, folder), ModelError::AlreadyDownloading);
  EXPECT_EQ(mgr.remove(ModelId::Base, folder), ModelError::AlreadyDownloading);
  // Waits for at least one byte, so that the pause has something to keep.
  wait_for(ModelId::Small, "downloading", 1);
  ASSERT_EQ(mgr.pause(ModelId::Small, folder), std::nullopt);
  auto s = mgr.status(ModelId::Small, folder);
  EXPECT_EQ(s.phase, Phase::Paused);
  EXPECT_GT(s.bytes_downloaded, 0u);
  EXPECT_EQ(lists.back()[0]["phase"], "paused");
  EXPECT_EQ(lists.back()[1]["phase"], "missing");

  // Resumed at full speed it ends ready; delete then clears the disk.
  for (const auto& row : small.cat.files(ModelId::Small)) {
    const std::string& data = small.content(row.path);
    server->route(path_of(row), file_route(data));
    const auto part = folder / (row.path + ".part");
    // A part with bytes in it leads to a range request, which needs a 206 to go on; the full 200
    // would restart the file. With an empty or missing part the run asks from byte 0, where a 206
    // would be refused, so the plain route stays.
    if (fs::exists(part) && fs::file_size(part) > 0)
      server->route(path_of(row), range_route(data, fs::file_size(part)));
  }
  ASSERT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), std::nullopt);
  wait_for(ModelId::Small, "ready");
  ASSERT_EQ(mgr.remove(ModelId::Small, folder), std::nullopt);
  EXPECT_EQ(mgr.status(ModelId::Small, folder).phase, Phase::Missing);
  EXPECT_EQ(mgr.stop(), std::nullopt);
}

// Two starts at the same moment, one per model: the operation lock lets one
// transfer run and refuses the other.
TEST_F(Manager, TwoRacingStartsLetOneTransferRun) {
  for (const auto id : {ModelId::Small, ModelId::Base})
    for (const auto& row : small.cat.files(id)) {
      Route r = file_route(small.content(row.path));
      r.drip = 1ms;
      server->route(path_of(row), r);
    }
  ModelDownloadManager mgr(options());
  // Built before the threads start, so that setting up the clients does not pull the two starts
  // apart.
  auto small_fetcher = make_fetcher(), base_fetcher = make_fetcher();
  // Holds each thread until both have arrived, which brings the two calls as close together as
  // possible.
  std::latch go(2);
  // Each is written by one thread and read after both joins, so no lock is needed.
  std::optional<ModelError> a, b;
  std::thread first([&] {
    go.arrive_and_wait();
    a = mgr.start(ModelId::Small, folder, std::move(small_fetcher));
  });
  std::thread second([&] {
    go.arrive_and_wait();
    b = mgr.start(ModelId::Base, folder, std::move(base_fetcher));
  });
  first.join();
  second.join();
  EXPECT_NE(a.has_value(), b.has_value());
  // Picks the error of whichever start was refused. If neither was, the fallback Network makes the
  // comparison fail.
  EXPECT_EQ(a.value_or(b.value_or(ModelError::Network)), ModelError::AlreadyDownloading);
  EXPECT_EQ(mgr.stop(), std::nullopt);
}

TEST_F(Manager, DeleteDuringADownloadCancelsItFirstAndLeavesNoParts) {
  route_small_slowly();
  ModelDownloadManager mgr(options());
  ASSERT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), std::nullopt);
  wait_for(ModelId::Small, "downloading", 1);
  ASSERT_EQ(mgr.remove(ModelId::Small, folder), std::nullopt);
  // Covers the shared files too: the base model has nothing on disk here, so they go along with
  // the small model's own.
  for (const auto& row : small.cat.files(ModelId::Small)) {
    EXPECT_FALSE(fs::exists(folder / row.path)) << row.path;
    EXPECT_FALSE(fs::exists(folder / (row.path + ".part"))) << row.path;
  }
  EXPECT_EQ(lists.back()[0]["phase"], "missing");
  // The manager is free again.
  EXPECT_EQ(mgr.pause(ModelId::Base, folder), std::nullopt);
}

// The list that start() reads is handed on late (its caller is slow): the
// transfer's newer list still arrives after it, so a transfer whose server
// then stalls is not left showing "verifying".
TEST_F(Manager, AListReadEarlierNeverArrivesAfterANewerOne) {
  for (const auto& row : small.cat.files(ModelId::Small)) {
    Route r = file_route(small.content(row.path));
    // The transfer reports a few bytes and then falls silent, so no later list can cover up one
    // that arrived in the wrong order.
    r.stall_after_bytes = 16;
    server->route(path_of(row), r);
  }
  ManagerOptions o = options();
  const auto caller = std::this_thread::get_id();
  // `pass` copies the original callback before `o.emit` is replaced. Calling `o.emit` from inside
  // the new one would call itself.
  o.emit = [this, caller, pass = o.emit](const std::string& list) {
    // Only lists emitted on the test's own thread are held back, which gives the transfer's thread
    // 300 ms to overtake them.
    if (std::this_thread::get_id() == caller) std::this_thread::sleep_for(300ms);
    pass(list);
  };
  ModelDownloadManager mgr(std::move(o));
  ASSERT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), std::nullopt);
  wait_for(ModelId::Small, "downloading");
  // Leaves time for a delayed older list to arrive, so that it would be the last one if the order
  // were broken.
  std::this_thread::sleep_for(300ms);
  // The transfer is still alive and may emit. The lock is declared after the manager, so it is
  // released before the manager is destroyed.
  std::lock_guard lk(m);
  EXPECT_EQ(lists.back()[0]["phase"], "downloading") << lists.back().dump();
}

// A server that sends a few bytes and then nothing: pause, delete and quit
// end the transfer at once instead of waiting for the next chunk or the
// client's stall limit.
TEST_F(Manager, PauseDeleteAndQuitEndAStalledTransferAtOnce) {
  // One way to end a transfer. A null `phase` means that no list is checked afterwards.
  struct Case {
    const char* name;
    std::function<std::optional<ModelError>(ModelDownloadManager&, const fs::path&)> end;
    const char* phase;
  };
  const Case cases[] = {
      {"pause", [](auto& mgr, const auto& f) { return mgr.pause(ModelId::Small, f); }, "paused"},
      {"delete", [](auto& mgr, const auto& f) { return mgr.remove(ModelId::Small, f); }, "missing"},
      {"quit", [](auto& mgr, const auto&) { return mgr.stop(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& row : small.cat.files(ModelId::Small)) {
      Route r = file_route(small.content(row.path));
      r.stall_after_bytes = 16;
      server->route(path_of(row), r);
    }
    ModelDownloadManager mgr(options());
    ASSERT_EQ(mgr.start(ModelId::Small, folder, make_fetcher()), std::nullopt);
    // Lists of earlier rounds are still there, but the last one then reads paused or missing, so
    // it does not satisfy this wait.
    wait_for(ModelId::Small, "downloading");
    std::this_thread::sleep_for(300ms);  // into the stalled body
    // Runs on another thread so that a hang is reported after 10 seconds. The future's destructor
    // still waits for the call to return.
    auto ended = std::async(std::launch::async, [&] { return c.end(mgr, folder); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "waited for the stalled body";
    EXPECT_EQ(ended.get(), std::nullopt);
    if (c.phase) EXPECT_EQ(lists.back()[0]["phase"], c.phase);
    // For the quit case this is the second stop in a row, which has to succeed as well.
    EXPECT_EQ(mgr.stop(), std::nullopt);
    // Removes the parts, so the next round again starts at byte 0 and gets the plain 200 it
    // expects.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
}

TEST_F(Manager, LateReportOfAnEarlierTransferIsIgnored) {
  ModelDownloadManager mgr(options());
  // This manager has started no transfer, so a Done report carrying 7 belongs to none it knows. It
  // must neither emit a list nor make the model look ready.
  mgr.publish_status(folder, 7, ModelId::Small, {Outcome::Done});
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(mgr.status(ModelId::Small, folder).phase, Phase::Missing);
}

}  // namespace
}  // namespace qev::models
