// The publisher against a real container, read back with the sqlite3 tool:
// contact nodes and their removal, the call node, the status file, failing
// members, and jobs that never overtake each other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "qev/app/suite/publisher.hpp"
#include "suite_fixture.hpp"
#include "tavro/graph/core_store.hpp"

namespace qev::app::suite {
namespace {

namespace tg = tavro::graph;
using test::kAda;
using test::kAt;
using test::kBen;
using test::sqlite;
using namespace std::chrono_literals;

// Publishes contacts, statuses and finished calls into a throwaway container, then checks the
// result from outside by running sqlite3 on the stores and parsing the status file. The first four
// tests call the publishing functions directly; the last sends jobs through SerialPublisher on
// real threads and holds the first one back to build a queue. Each test makes its own container,
// so no data passes between them. Times are kAt or offsets from it, which keeps the expected
// strings fixed.
std::filesystem::path qev_store(const test::TempContainer& c) {
  return tg::projection_db_path(c.container(), tg::SuiteApp::Qev);
}

TEST(SuitePublisher, ContactNodesFollowTheList) {
  test::TempContainer dir;
  // The upper-case spelling of kAda. The rows below expect it in lower case, so two spellings of
  // one id must end in the same node.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(publish_contacts(dir.container(), {{upper, "Ada"}, {std::string(kBen), "Ben"}}, kAt));
  // The two IS NULL columns print 1 for null. Selected directly, a null and an empty text would
  // both print as nothing.
  EXPECT_EQ(sqlite(qev_store(dir),
                   "SELECT urn, type, app, title, searchText, subtitle IS NULL, "
                   "timestamp IS NULL, propsJSON, updatedAt FROM nodes ORDER BY urn"),
            "tavro:qev/contact/0f8fad5b-d9cb-469f-a165-70867728950e|contact|qev|Ada|Ada|1|1|{}|"
            "2025-03-04 09:30:00.000\n"
            "tavro:qev/contact/7c9e6679-7425-40de-944b-e07fc1f90ae7|contact|qev|Ben|Ben|1|1|{}|"
            "2025-03-04 09:30:00.000\n");
  // A node of another application is neither listed nor removed.
  {
    // The inner scope destroys this store object before the next contact list is published.
    auto gofa = tg::ProjectionStore::open(dir.container(), tg::SuiteApp::Gofa);
    ASSERT_TRUE(gofa);
    ASSERT_TRUE(gofa->write_node(
        tg::Node::make(tg::Urn::make(tg::SuiteApp::Gofa, "contact", "x"), "X", kAt)));
  }
  // Ada renamed (the lower-case id keeps her node), Ben gone.
  ASSERT_TRUE(publish_contacts(dir.container(), {{std::string(kAda), "Ada B"}}, kAt + 5s));
  // One row with the new title and time shows both effects: Ben's node was removed, and Ada's was
  // updated under the same URN.
  EXPECT_EQ(
      sqlite(qev_store(dir), "SELECT urn, title, updatedAt FROM nodes"),
      "tavro:qev/contact/0f8fad5b-d9cb-469f-a165-70867728950e|Ada B|2025-03-04 09:30:05.000\n");
  EXPECT_EQ(
      sqlite(tg::projection_db_path(dir.container(), tg::SuiteApp::Gofa), "SELECT urn FROM nodes"),
      "tavro:gofa/contact/x\n");
  // An empty list is a full list with nobody in it, so it clears the contact nodes. It also
  // carries an earlier time than the list before, kAt against kAt + 5s, and must still take
  // effect.
  ASSERT_TRUE(publish_contacts(dir.container(), {}, kAt));
  EXPECT_EQ(sqlite(qev_store(dir), "SELECT count(*) FROM nodes"), "0\n");
}

TEST(SuitePublisher, CallNodes) {
  struct Case {
    std::vector<std::string> names;
    tg::Instant start, end;
    std::string title, props;
  };
  // The first call lasts 2.9 s and counts as 2 whole seconds, its JSON end cut to 09:30:02Z. The
  // second has no names, so its title falls back to "Qev"; its end lies 5 s before its start,
  // which gives duration 0 while the end stays 09:29:55Z. Slashes are expected escaped in the
  // JSON.
  const std::vector<Case> cases{
      {{"Ada", "Ben/2"},
       kAt,
       kAt + 2900ms,
       "Ada, Ben/2",
       R"({"durationSeconds":2,"end":"2025-03-04T09:30:02Z","participants":["Ada","Ben\/2"],)"
       R"("start":"2025-03-04T09:30:00Z","title":"Ada, Ben\/2"})"},
      {{},
       kAt,
       kAt - 5s,
       "Qev",
       R"({"durationSeconds":0,"end":"2025-03-04T09:29:55Z","participants":[],)"
       R"("start":"2025-03-04T09:30:00Z","title":"Qev"})"},
  };
  test::TempContainer dir;
  int n = 0;
  for (const Case& c : cases) {
    // The case number fills the last digit of the id, so both calls sit in one store under
    // separate URNs. This works for up to ten cases.
    const std::string id = "ABCDEF00-0000-4000-8000-00000000000" + std::to_string(n++);
    Publication p;
    p.finished_call = FinishedCall{id, c.names, c.start, c.end};
    EXPECT_TRUE(publish_publication(dir.container(), p, kAt).empty());
    // n has already moved on to the next case, hence n - 1.
    const std::string urn =
        "tavro:qev/call/abcdef00-0000-4000-8000-00000000000" + std::to_string(n - 1);
    // updatedAt is expected to be the end of the call, not the kAt passed as the time of
    // publishing.
    EXPECT_EQ(sqlite(qev_store(dir),
                     "SELECT title, searchText, timestamp, updatedAt, propsJSON FROM nodes "
                     "WHERE urn = '" +
                         urn + "'"),
              c.title + "|" + c.title + "|" + tg::format_timestamp(c.start) + "|" +
                  tg::format_timestamp(c.end) + "|" + c.props + "\n");
  }
}

TEST(SuitePublisher, StatusesOnlyWriteTheFileAndNoNode) {
  test::TempContainer dir;
  Publication p;
  p.statuses =
      tg::ContactStatusMap{{std::string(kAda), {tg::ContactStatus::Busy, "2025-03-04T09:30:00Z"}}};
  EXPECT_TRUE(publish_publication(dir.container(), p, kAt).empty());
  const auto file = nlohmann::json::parse(std::ifstream(tg::contacts_export_path(dir.container())));
  EXPECT_EQ(file["contacts"][std::string(kAda)]["status"], "busy");
  // The path is tested instead of a query, because sqlite() returns the same empty text for a
  // failed run as for no rows.
  EXPECT_FALSE(std::filesystem::exists(qev_store(dir)));
}

TEST(SuitePublisher, FailingMembersAreReportedAndTheOthersStillWritten) {
  test::TempContainer dir;
  // A folder where Qev's projection store belongs: no store opens.
  std::filesystem::create_directories(qev_store(dir) / "in-the-way");
  Publication p;
  p.contacts = ContactList{{std::string(kAda), "Ada"}};
  // An empty map that is set still counts as a status publication, so the file must appear.
  p.statuses = tg::ContactStatusMap{};
  p.finished_call = FinishedCall{std::string(kBen), {}, kAt, kAt};
  const auto lines = publish_publication(dir.container(), p, kAt);
  // The order of the lines is fixed, contacts before call, and the statuses add none because they
  // succeed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("contacts: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("call: ", 0), 0u) << lines[1];
  EXPECT_TRUE(std::filesystem::exists(tg::contacts_export_path(dir.container())));
}

// Threads for the drains, joined at the end of the test.
struct Threads {
  std::mutex mu;
  std::vector<std::thread> threads;
  // The returned function keeps a pointer to this object, so Threads must outlive every use of it.
  SerialPublisher::Spawn spawn() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(job));
    };
  }
  ~Threads() {
    // Destroying a std::thread that was not joined would end the process.
    for (auto& t : threads) t.join();
  }
};

TEST(SuitePublisher, ANewerJobNeverFinishesBeforeAnOlderOne) {
  test::TempContainer dir;
  Threads threads;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // most is the highest number of jobs seen running at once, and jobs counts those started.
  int running = 0, most = 0, jobs = 0;
  std::vector<std::string> errors;
  auto publisher = std::make_shared<SerialPublisher>(
      threads.spawn(), [&](const std::string& line) { errors.push_back(line); },
      [&](const tg::Container& c, const Publication& p, tg::Instant now) {
        {
          // The lock covers the counters but not the publishing below, so overlapping jobs would
          // show up as most == 2.
          std::unique_lock lock(mu);
          most = std::max(most, ++running);
          // The first job is held until the later ones were submitted.
          if (jobs++ == 0) {
            // Wakes the test thread, which waits for jobs == 1.
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
          }
        }
        auto lines = publish_publication(c, p, now);
        std::lock_guard lock(mu);
        --running;
        return lines;
      });
  const auto snapshot = [&](ContactList contacts, tg::ContactStatus status, tg::Instant at) {
    Publication p;
    p.contacts = std::move(contacts);
    p.statuses = tg::ContactStatusMap{{std::string(kAda), {status, "t"}}};
    publisher->submit(dir.container(), std::move(p), at);
  };
  snapshot({{std::string(kAda), "Ada"}, {std::string(kBen), "Ben"}}, tg::ContactStatus::Available,
           kAt);
  {
    // Without this wait the later submissions could be queued before the first job starts, and the
    // job count would change.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return jobs == 1; });
  }
  snapshot({{std::string(kAda), "Ada"}}, tg::ContactStatus::Busy, kAt + 1s);
  {
    // Only this submission carries the call, so its node must survive the newer snapshot that
    // follows.
    Publication call;
    call.finished_call = FinishedCall{std::string(kBen), {"Ben"}, kAt, kAt + 1s};
    publisher->submit(dir.container(), std::move(call), kAt + 2s);
  }
  snapshot({{std::string(kAda), "Ada"}}, tg::ContactStatus::Away, kAt + 3s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Must return before the counters are read without the lock, and before cv and mu go out of
  // scope, which happens ahead of the join in Threads.
  publisher->wait_idle();
  EXPECT_EQ(most, 1);
  // The held job, then one job for the three that waited (its call split off).
  EXPECT_EQ(jobs, 2);
  EXPECT_TRUE(errors.empty());
  const auto file = nlohmann::json::parse(std::ifstream(tg::contacts_export_path(dir.container())));
  EXPECT_EQ(file["contacts"][std::string(kAda)]["status"], "away");
  // Ben's id is left only as a call: the newest contact list dropped his contact node, and the URN
  // kind keeps the two apart.
  EXPECT_EQ(sqlite(qev_store(dir), "SELECT urn FROM nodes ORDER BY urn"),
            "tavro:qev/call/7c9e6679-7425-40de-944b-e07fc1f90ae7\n"
            "tavro:qev/contact/0f8fad5b-d9cb-469f-a165-70867728950e\n");
}

}  // namespace
}  // namespace qev::app::suite
