/*
 * Drives the action worker through rounds in which it cleans up old rows, claims requests oldest
 * first, hands them to a run hook, stores the outcome and posts to the change bus. The fixture's
 * hook records each call and then defers to hook_, which a test may set to answer, throw or block.
 * Tests read the results from the store and count posts through the marker. The concurrent tests
 * hold a round inside the hook with Gate and wait until the worker reports the awaited state
 * before letting it go, so their results do not depend on thread timing.
 */
#include "tavro/graph/action_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qev/log/capture.hpp"
#include "queue_rows.hpp"
#include "tavro/graph/action_queue.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::insert_row;
using test::outcome_of;
using test::Row;

std::string ts(Instant t) {
  return format_timestamp(t);
}

// Lets a run hook wait inside the round until the test lets it go.
class Gate {
 public:
  // The arrival is announced before the wait, and waiting releases the mutex, so the test can see
  // it and call open(). The gate stays open afterwards, so a later arrival passes straight
  // through.
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_arrived() {
    std::unique_lock lock(m_);
    // The flag is checked under the mutex before sleeping, so an arrival that happened earlier is
    // not missed.
    cv_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// Spins until the condition holds, for at most 30 s. ASSERT_TRUE returns from this helper only, so
// after a timeout the calling test is marked failed but keeps running.
template <class Pred>
void wait_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(pred());
}

class ActionWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CoreStore::open(container_);
    ASSERT_TRUE(opened);
    store_.emplace(std::move(opened).value());
    ASSERT_TRUE(test::register_action(*store_, "qev.open", SuiteApp::Qev));
    ASSERT_TRUE(test::register_action(*store_, "gofa.show", SuiteApp::Gofa));
  }

  // Without a clock of its own the worker reads now_ at each use, so time stands still unless a
  // test moves it.
  std::shared_ptr<ActionWorker> make_worker(InstantSource clock = {}) {
    if (!clock) clock = [this] { return now_; };
    return ActionWorker::create(
        container_, SuiteApp::Qev,
        [this](std::string_view action_id, std::string_view params) {
          {
            // The lock covers the recording only. The hook runs after it is released, because a
            // hook may call calls(), which takes the same mutex and would deadlock here.
            std::lock_guard lock(calls_mutex_);
            calls_.push_back(std::string(action_id) + " " + std::string(params));
          }
          return hook_ ? hook_(params) : ActionOutcome::result("{\"ok\":true}");
        },
        std::move(clock));
  }
  // A marker that is missing or unreadable counts as zero posts, which is the state before a
  // worker has changed anything.
  std::uint64_t posts() { return ChangeBus::open(container_.path).read_counter().value_or(0); }
  std::vector<std::string> calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  void pending(const std::string& id, Instant created, std::string params = "{}") {
    ASSERT_TRUE(insert_row(*store_, {id, "qev.open", "pending", ts(created), ts(created), params}));
  }

  test::TempDir tmp_;
  Container container_{tmp_.path()};
  std::optional<CoreStore> store_;
  Instant now_ = test::at_time(12, 0, 0);
  // Read by the worker without a lock, so tests set it before they start a round.
  std::function<ActionOutcome(std::string_view)> hook_;
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

TEST_F(ActionWorkerTest, ARoundCleansUpThenRunsWhatIsLeft) {
  // The pairs lie on either side of a limit: 121 s and 119 s for expiry, 901 s and 899 s for an
  // abandoned run, 31 and 29 days for pruning. The last two were both created 800 h ago, so it is
  // the update time that decides.
  const Row rows[] = {
      {std::string("expired"), "qev.open", "pending", ts(now_ - 121s)},
      {std::string("fresh"), "qev.open", "pending", ts(now_ - 119s), ts(now_), "{\"n\":1}"},
      {std::string("abandoned"), "qev.open", "running", ts(now_ - 1h), ts(now_ - 901s)},
      {std::string("still-running"), "qev.open", "running", ts(now_ - 1h), ts(now_ - 899s)},
      {std::string("done-31d"), "qev.open", "done", ts(now_ - 800h), ts(now_ - 31 * 24h)},
      {std::string("failed-29d"), "qev.open", "failed", ts(now_ - 800h), ts(now_ - 29 * 24h)},
      {std::string("gofa"), "gofa.show", "pending", ts(now_ - 1h)},
  };
  for (const Row& r : rows) ASSERT_TRUE(insert_row(*store_, r));
  auto worker = make_worker();

  // Only requests handed to the hook are counted. Rows that were expired, failed as abandoned or
  // pruned do not add to the result.
  EXPECT_EQ(worker->run_round(), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{"qev.open {\"n\":1}"});
  EXPECT_EQ(outcome_of(*store_, "fresh")->state, "done");
  EXPECT_EQ(outcome_of(*store_, "fresh")->result, "{\"ok\":true}");
  EXPECT_EQ(outcome_of(*store_, "expired")->error, std::string(kExpiredRequestText));
  EXPECT_EQ(outcome_of(*store_, "abandoned")->error, std::string(kAbandonedRunText));
  EXPECT_EQ(outcome_of(*store_, "still-running")->state, "running");
  EXPECT_FALSE(outcome_of(*store_, "done-31d"));
  EXPECT_TRUE(outcome_of(*store_, "failed-29d"));
  EXPECT_EQ(outcome_of(*store_, "gofa")->state, "pending");
  // Removing done-31d adds no post, and neither do the rows left as they were.
  EXPECT_EQ(posts(), 3u);  // abandoned, expired, one outcome
}

TEST_F(ActionWorkerTest, RunsOldestFirstAndStoresErrorsAndBreakdowns) {
  // Inserted out of order on purpose: "a" is the oldest and must run first, although "b" came in
  // before it.
  pending("b", now_ - 20s, "\"throw\"");
  pending("a", now_ - 30s, "\"ok\"");
  pending("c", now_ - 10s, "\"error\"");
  hook_ = [](std::string_view params) -> ActionOutcome {
    // An exception from the hook becomes a failed outcome with a fixed text, and the round goes on
    // to "c". The text "boom" does not reach the row.
    if (params == "\"throw\"") throw std::runtime_error("boom");
    if (params == "\"error\"") return ActionOutcome::error("Kontakt nicht gefunden.");
    return ActionOutcome::result("{}");
  };
  auto worker = make_worker();
  EXPECT_EQ(worker->run_round(), 3u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"qev.open \"ok\"", "qev.open \"throw\"",
                                               "qev.open \"error\""}));
  EXPECT_EQ(outcome_of(*store_, "a")->state, "done");
  EXPECT_EQ(outcome_of(*store_, "b")->error, std::string(kRunHookPanicText));
  EXPECT_EQ(outcome_of(*store_, "c")->state, "failed");
  EXPECT_EQ(outcome_of(*store_, "c")->error, "Kontakt nicht gefunden.");
  // One post for each stored outcome, whether it is a result, an error or an exception.
  EXPECT_EQ(posts(), 3u);

  EXPECT_EQ(worker->run_round(), 0u);  // nothing left: no change, no post
  EXPECT_EQ(posts(), 3u);
}

TEST_F(ActionWorkerTest, AClaimedRequestPastTheLimitIsExpiredInsteadOfRun) {
  pending("late", now_ - 60s);
  // The clock jumps between the expiry step and the claim.
  int reads = 0;
  // The first three reads see the request at an age of 60 s, later ones at 260 s, which is past
  // the limit. The 3 is tied to how often a round reads the clock before it checks the claimed
  // request, so it has to follow when reads are added or removed there.
  auto worker = make_worker([&] { return ++reads <= 3 ? now_ : now_ + 200s; });
  EXPECT_EQ(worker->run_round(), 0u);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(outcome_of(*store_, "late")->error, std::string(kExpiredRequestText));
}

TEST_F(ActionWorkerTest, ACallDuringAPassMergesIntoOneMorePass) {
  pending("first", now_ - 5s);
  Gate gate;
  hook_ = [&](std::string_view) {
    // The call is recorded before the hook runs, so a size of 1 means the first request. Only that
    // one is held up.
    if (calls().size() == 1) gate.arrive_and_wait();
    return ActionOutcome::result("{}");
  };
  auto worker = make_worker();
  auto round = std::async(std::launch::async, [&] { return worker->run_round(); });
  gate.wait_arrived();
  pending("meanwhile", now_ - 1s);
  auto second = std::async(std::launch::async, [&] { return worker->run_round(); });
  // Without this wait the gate could open before the second call has registered its wish, and that
  // call might then run "meanwhile" in a round of its own, which would change both counts below.
  wait_until([&] { return worker->round_requested(); });
  gate.open();
  EXPECT_EQ(round.get(), 2u);   // the second pass ran "meanwhile"
  EXPECT_EQ(second.get(), 0u);  // and left nothing for this call
  EXPECT_EQ(outcome_of(*store_, "meanwhile")->state, "done");
}

// A request that is already running is finished and its outcome stored, while the next one stays
// pending for a later worker.
TEST_F(ActionWorkerTest, StopWhileTheHookRunsFinishesThatRequestOnly) {
  pending("one", now_ - 5s);
  pending("two", now_ - 4s);
  Gate gate;
  hook_ = [&](std::string_view) {
    gate.arrive_and_wait();
    return ActionOutcome::result("{}");
  };
  auto worker = make_worker();
  auto round = std::async(std::launch::async, [&] { return worker->run_round(); });
  gate.wait_arrived();
  // stop() gets its own thread so that this one stays free to open the gate.
  auto stopping = std::async(std::launch::async, [&] { worker->stop(); });
  // The stop has to be known to the worker before the hook returns, or the round could go on to
  // claim "two".
  wait_until([&] { return worker->stopping(); });
  gate.open();
  EXPECT_EQ(round.get(), 1u);
  stopping.get();
  EXPECT_EQ(outcome_of(*store_, "one")->state, "done");
  EXPECT_EQ(outcome_of(*store_, "two")->state, "pending");
  EXPECT_EQ(posts(), 1u);
}

TEST_F(ActionWorkerTest, AnUnavailableStoreCostsOneWarningPerRound) {
  const test::TempDir other;
  // A regular file takes the place of a parent directory, so the container below it cannot be
  // created and each round fails to open its store.
  const auto blocked = other.path() / "file";
  { std::ofstream(blocked) << "x"; }
  qev::log::Capture capture;
  auto worker = ActionWorker::create(
      Container{blocked / "tavro"}, SuiteApp::Qev,
      [](std::string_view, std::string_view) { return ActionOutcome::result("{}"); },
      [this] { return now_; });
  EXPECT_EQ(worker->run_round(), 0u);
  EXPECT_EQ(worker->run_round(), 0u);
  const auto events = capture.events_for("tavro_graph::action_worker");
  // One event for each of the two rounds: a round reports the failure once and returns 0 instead
  // of throwing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, qev::log::Level::Warn);
  EXPECT_EQ(events[0].value("app"), "qev");
  EXPECT_EQ(events[0].message.rfind("action worker: core store unavailable: ", 0), 0u)
      << events[0].message;
}

TEST_F(ActionWorkerTest, StartRunsARoundAndThenFollowsTheChangeBus) {
  pending("before", now_ - 5s);
  auto worker = make_worker([] { return system_now(); });
  // now_ is fixed, but the system clock drives this worker: requests are fresh.
  ASSERT_TRUE(insert_row(
      *store_, {std::string("fresh"), "qev.open", "pending", ts(system_now()), ts(system_now())}));
  worker->start();
  // Checked without waiting, so start() must have completed its first round by the time it
  // returns.
  EXPECT_EQ(outcome_of(*store_, "fresh")->state, "done");
  EXPECT_EQ(outcome_of(*store_, "before")->error, std::string(kExpiredRequestText));

  ASSERT_TRUE(insert_row(
      *store_, {std::string("later"), "qev.open", "pending", ts(system_now()), ts(system_now())}));
  // The post goes through a separate bus object on the same directory. It reaches the worker by
  // way of the marker, not through shared memory.
  ChangeBus::open(container_.path).post();
  wait_until([&] { return outcome_of(*store_, "later")->state == "done"; });
  worker->stop();
  // The weak pointer watches the worker while the last strong one is given up. If the subscription
  // kept a strong one, the worker would outlive the reset.
  std::weak_ptr<ActionWorker> weak = worker;
  worker.reset();
  EXPECT_TRUE(weak.expired());  // the subscription held it only weakly
}

}  // namespace
}  // namespace tavro::graph
