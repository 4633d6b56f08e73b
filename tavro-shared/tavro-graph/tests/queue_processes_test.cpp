// The action queue shared by real processes: tools/tavro-graph-helper plays
// other workers and the requesting application.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "helper_process.hpp"
#include "queue_rows.hpp"
#include "tavro/graph/action_queue.hpp"
#include "tavro/graph/action_worker.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::HelperProcess;

// Four processes empty one queue together. Their claims are counted per id, which shows both a
// request taken twice and one that nobody took.
TEST(QueueProcesses, WorkersInSeveralProcessesClaimEachRequestExactlyOnce) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  constexpr int kRows = 300;
  {
    auto store = CoreStore::open(c);
    ASSERT_TRUE(store);
    ASSERT_TRUE(test::register_action(*store, "qev.open", SuiteApp::Qev));
    for (int i = 0; i < kRows; ++i) {
      // Creation times lie 0 to 6 seconds back and repeat, so many rows are about the same age: r1
      // and r8 are both one second old when inserted. Odd rows start as "pending" and even ones as
      // "pending-app"; both states must be claimable.
      const std::string created = format_timestamp(system_now() - std::chrono::seconds(i % 7));
      ASSERT_TRUE(test::insert_row(*store, {std::string("r") + std::to_string(i), "qev.open",
                                            i % 2 ? "pending" : "pending-app", created}));
    }
  }
  // One of them claims with plain SQLite transactions, without the lock file.
  const std::vector<std::vector<std::string>> commands = {
      {"claim-all", c.path.string(), "--barrier"},
      {"claim-all", c.path.string(), "--barrier"},
      {"claim-all", c.path.string(), "--barrier", "--no-lock"},
      {"claim-all", c.path.string(), "--barrier"},
  };
  std::vector<std::unique_ptr<HelperProcess>> workers;
  for (const auto& cmd : commands) workers.push_back(std::make_unique<HelperProcess>(cmd));
  // All workers must report ready before the first one is released. Starting them one by one could
  // let an early worker empty the queue alone, and the test would prove nothing about competing
  // claims.
  for (auto& w : workers) ASSERT_EQ(w->read_line(), "ready");
  for (auto& w : workers) w->send_line();

  std::map<std::string, int> claims;
  for (auto& w : workers) {
    for (;;) {
      auto line = w->read_line(60s);
      ASSERT_TRUE(line);
      if (*line == "done") break;
      ASSERT_EQ(line->rfind("claimed ", 0), 0u) << *line;
      // The prefix "claimed " is 8 characters long, so "claimed r12" counts for r12.
      ++claims[line->substr(8)];
    }
    EXPECT_EQ(w->wait(), 0);
  }
  // The number of ids shows that no request was missed; the counts of 1 show that none was claimed
  // twice.
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;

  auto store = CoreStore::open(c);
  for (int i = 0; i < kRows; ++i) {
    const auto o = test::outcome_of(*store, "r" + std::to_string(i));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->state, "running");
  }
}

TEST(QueueProcesses, APeerQueuesRequestsAndTheWorkerSettlesEveryOne) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  // Creates the core store up front, so that the worker and the peer process both find it in
  // place.
  ASSERT_TRUE(CoreStore::open(c));
  auto worker = ActionWorker::create(
      c, SuiteApp::Qev, [](std::string_view action_id, std::string_view params) {
        // Params arrive as raw JSON, so the string nein still has its quotes here.
        if (params == "\"nein\"") return ActionOutcome::error("Abgelehnt.");
        return ActionOutcome::result("{\"ran\":\"" + std::string(action_id) + "\"}");
      });
  worker->start();

  // The first field is the id used for the lookups below. Requests with 5 in the second field are
  // run and those with 300 expire, whichever form the creation time is written in.
  HelperProcess peer({"request", c.path.string(), "garbage:0:garbage", "text:5:text",
                      "rfc:5:rfc3339", "offset:5:offset", "number:5:number",
                      "refused:5:text:\"nein\"", "old-text:300:text", "old-rfc:300:rfc3339",
                      "old-number:300:number"});
  ASSERT_EQ(peer.read_line(), "posted");
  EXPECT_EQ(peer.wait(), 0);

  auto store = CoreStore::open(c);
  ASSERT_TRUE(store);
  const char* ids[] = {"garbage", "text",     "rfc",     "offset",    "number",
                       "refused", "old-text", "old-rfc", "old-number"};
  const auto settled = [&] {
    for (const char* id : ids) {
      const auto o = test::outcome_of(*store, id);
      // A row that cannot be read yet counts as unsettled, so the wait goes on.
      if (!o || o->state == "pending" || o->state == "running") return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Stopping comes before the check, so that a run into the deadline does not fail the test with
  // the worker still busy.
  worker->stop();
  ASSERT_TRUE(settled());

  // settled() has just found a row for each id, so the outcomes can be used without another check.
  for (const char* id : {"text", "rfc", "offset", "number"}) {
    const auto o = test::outcome_of(*store, id);
    EXPECT_EQ(o->state, "done") << id;
    EXPECT_EQ(o->result, "{\"ran\":\"qev.peer\"}") << id;
  }
  EXPECT_EQ(test::outcome_of(*store, "refused")->error, "Abgelehnt.");
  for (const char* id : {"old-text", "old-rfc", "old-number"}) {
    const auto o = test::outcome_of(*store, id);
    EXPECT_EQ(o->state, "failed") << id;
    EXPECT_EQ(o->error, "Der Befehl ist verfallen: die App hat ihn nicht rechtzeitig angenommen.")
        << id;
  }
  // A creation time that cannot be read fails the request with a text of its own, apart from the
  // one for expired requests.
  EXPECT_EQ(test::outcome_of(*store, "garbage")->state, "failed");
  EXPECT_EQ(test::outcome_of(*store, "garbage")->error, std::string(kUnreadableRequestText));
}

}  // namespace
}  // namespace tavro::graph
