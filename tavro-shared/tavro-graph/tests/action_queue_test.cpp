/*
 * Runs the queue operations and the action registry against a real core store in a temporary
 * directory. The queue tests write rows straight into the table, with states and time forms of
 * their own choosing, call an operation with a fixed instant, and read the rows back through the
 * query helpers. A row names an action and no app, so the registrations made in SetUp tie it to
 * Qev or Gofa, and the tests check that work for one app leaves the rows of the other alone. The
 * last test leaves the queue aside and checks that a list of registrations is written as a whole
 * or not at all.
 */
#include "tavro/graph/action_queue.hpp"

#include <gtest/gtest.h>

#include "queue_rows.hpp"
#include "store_queries.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::at_time;
using test::insert_row;
using test::outcome_of;
using test::Row;

class ActionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CoreStore::open(Container{tmp_.path()});
    ASSERT_TRUE(opened);
    store_.emplace(std::move(opened).value());
    ASSERT_TRUE(test::register_action(*store_, "qev.open", SuiteApp::Qev));
    ASSERT_TRUE(test::register_action(*store_, "gofa.show", SuiteApp::Gofa));
  }
  // Folds two levels into one optional. A failing call is recorded as a test failure and gives
  // nullopt, while an empty queue gives nullopt without a failure, so comparing with nullopt still
  // tells "nothing to do" from "broken".
  std::optional<std::string> claim() {
    auto c = ActionQueue::claim_next(*store_, 1s, SuiteApp::Qev, now_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c || !*c) return std::nullopt;
    return (*c)->id;
  }
  test::TempDir tmp_;
  // Declared after tmp_ and therefore destroyed before it, so the store closes while its directory
  // object is still alive. It is optional because the store only exists once SetUp has opened it.
  std::optional<CoreStore> store_;
  // This is 2026-03-01 10:05:00. Tests pass it in instead of reading a clock, so every age below
  // is exact.
  Instant now_ = at_time(10, 5, 0);
};

// The two ties lie one millisecond before "late" and can only be told apart by insertion order.
// The three rows dated 2020 are older than all of them, so each would be claimed first if its app
// or state were not filtered out.
TEST_F(ActionQueueTest, ClaimsTheOldestOfTheAppOnlyOnceAndInInsertionOrderOnTies) {
  const std::string early = "2026-01-01 09:59:59.999";
  ASSERT_TRUE(insert_row(*store_, {std::string("late"), "qev.open", "pending",
                                   std::string("2026-01-01 10:00:00.000")}));
  ASSERT_TRUE(insert_row(*store_, {std::string("tie-1"), "qev.open", "pending-app", early}));
  ASSERT_TRUE(insert_row(*store_, {std::string("tie-2"), "qev.open", "pending", early}));
  ASSERT_TRUE(insert_row(
      *store_, {std::string("other-app"), "gofa.show", "pending", std::string("2020-01-01")}));
  ASSERT_TRUE(insert_row(
      *store_, {std::string("confirm"), "qev.open", "pending-confirm", std::string("2020-01-01")}));
  // A state the queue has no meaning for. It must be passed over like the confirmation row, and
  // the empty claim at the end shows that it was.
  ASSERT_TRUE(
      insert_row(*store_, {std::string("odd"), "qev.open", "paused", std::string("2020-01-01")}));

  auto first = ActionQueue::claim_next(*store_, 1s, SuiteApp::Qev, now_);
  ASSERT_TRUE(first && *first);
  // tie-1 is stored as "pending-app", so this form can be claimed too and reads back as plain
  // Pending.
  EXPECT_EQ((*first)->id, "tie-1");
  EXPECT_EQ((*first)->state, ActionState::Pending);  // as read before the update
  EXPECT_EQ(claim(), "tie-2");
  EXPECT_EQ(claim(), "late");
  EXPECT_EQ(claim(), std::nullopt);  // empty for this app: no error
  // The claim itself moves the row to running and stamps it with the instant passed in. fail_stale
  // later judges a run by that stamp.
  EXPECT_EQ(outcome_of(*store_, "tie-1")->state, "running");
  EXPECT_EQ(outcome_of(*store_, "tie-1")->updated_at, format_timestamp(now_));
  EXPECT_EQ(outcome_of(*store_, "other-app")->state, "pending");
  EXPECT_EQ(outcome_of(*store_, "confirm")->state, "pending-confirm");
}

// The four defective rows are dated 2000 and "good" 2026, so one call of claim() has to get past
// all of them. Each is marked failed on the way, which keeps it from blocking the queue or coming
// up again.
TEST_F(ActionQueueTest, AnUnreadableRowFailsAloneAndTheClaimGoesOn) {
  ASSERT_TRUE(insert_row(*store_, {std::string("bad-time"), "qev.open", "pending",
                                   std::string("2000-01-01 gestern")}));
  ASSERT_TRUE(insert_row(*store_, {std::monostate{}, "qev.open", "pending",
                                   std::string("2000-01-02")}));  // no id at all
  // The byte 0xff cannot occur in UTF-8, so these parameters are no valid text although the row
  // itself is complete.
  ASSERT_TRUE(insert_row(
      *store_, {std::string("bad-params"), "qev.open", "pending", std::string("2000-01-03"),
                std::string("2000-01-03"), "{\"x\":\"\xff\"}"}));
  // The T and Z form must be readable by the claim as well, not just the form with a space used
  // elsewhere.
  ASSERT_TRUE(insert_row(
      *store_, {std::string("good"), "qev.open", "pending", std::string("2026-03-01T10:04:30Z")}));
  // The two quotes put the parameters 2 bytes over kMaxRequestBytes. Such a row gets a text of its
  // own instead of the general one for unreadable requests.
  ASSERT_TRUE(insert_row(
      *store_, {std::string("huge"), "qev.open", "pending", std::string("2000-01-04"),
                std::string("2000-01-04"), "\"" + std::string(kMaxRequestBytes, 'x') + "\""}));
  EXPECT_EQ(claim(), "good");
  EXPECT_EQ(outcome_of(*store_, "huge")->error, std::string(kOversizedRequestText));
  for (const char* id : {"bad-time", "bad-params"}) {
    const auto o = outcome_of(*store_, id);
    ASSERT_TRUE(o) << id;
    EXPECT_EQ(o->state, "failed");
    EXPECT_EQ(o->error, std::string(kUnreadableRequestText));
  }
  // The row without an id cannot be looked up by outcome_of, so it is found by its NULL id.
  // Failing it must not depend on the id either.
  auto conn = store_->connection();
  EXPECT_EQ(test::count_rows(**conn,
                             "SELECT count(*) FROM action_queue WHERE id IS NULL AND "
                             "state = 'failed'"),
            1);
}

TEST_F(ActionQueueTest, AgesAreComparedAsInstantsWhateverTheStoredForm) {
  // The cutoff is 10:05:00 minus 120 s, which is 10:03:00.
  const Instant cutoff = now_ - 120s;
  // The rows sit close around the cutoff in each stored form. 10:02:59.999 is too old, while
  // exactly 10:03:00.000 stays, so the comparison is strict. 11:04:00+01:00 is 10:04:00 in UTC and
  // stays as well. The last two rows are far too old but belong to another app or are already
  // running, and expiry must not touch them.
  const Row rows[] = {
      {std::string("old-text"), "qev.open", "pending", std::string("2026-03-01 10:02:59.999")},
      {std::string("new-text"), "qev.open", "pending", std::string("2026-03-01 10:03:00.000")},
      // A text comparison would call this one newer than the cutoff.
      {std::string("old-rfc"), "qev.open", "pending-app", std::string("2026-03-01T10:02:59Z")},
      {std::string("new-offset"), "qev.open", "pending", std::string("2026-03-01 11:04:00+01:00")},
      {std::string("old-number"), "qev.open", "confirming",
       std::int64_t{duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count() - 1}},
      {std::string("new-number"), "qev.open", "pending-confirm",
       std::int64_t{duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count() + 1}},
      {std::string("unreadable"), "qev.open", "pending", std::string("bald")},
      {std::string("gofa-old"), "gofa.show", "pending", std::string("2000-01-01")},
      {std::string("running-old"), "qev.open", "running", std::string("2000-01-01")},
  };
  for (const Row& r : rows) ASSERT_TRUE(insert_row(*store_, r));

  auto n = ActionQueue::expire(*store_, 1s, "verfallen", now_, cutoff, SuiteApp::Qev);
  ASSERT_TRUE(n) << n.error().text();
  // Three old rows and the unreadable one. A time that cannot be read counts as a failure too, but
  // with its own text instead of the caller's.
  EXPECT_EQ(*n, 4);
  for (const char* id : {"old-text", "old-rfc", "old-number"}) {
    EXPECT_EQ(outcome_of(*store_, id)->state, "failed") << id;
    EXPECT_EQ(outcome_of(*store_, id)->error, "verfallen") << id;
    EXPECT_EQ(outcome_of(*store_, id)->updated_at, format_timestamp(now_)) << id;
  }
  EXPECT_EQ(outcome_of(*store_, "unreadable")->error, std::string(kUnreadableRequestText));
  for (const char* id : {"new-text", "new-offset", "new-number", "gofa-old", "running-old"})
    EXPECT_NE(outcome_of(*store_, id)->state, "failed") << id;
}

// Both operations go by the time of the last update, not of creation: run-old and run-new were
// created at the same instant and differ only in their second time.
TEST_F(ActionQueueTest, StaleRunsFailAndOldFinishedRowsArePruned) {
  const auto old = std::string("2026-03-01 09:49:59.000");
  const auto recent = std::string("2026-03-01T09:50:01+00:00");
  const Row rows[] = {
      {std::string("run-old"), "qev.open", "running", old, old},
      {std::string("run-new"), "qev.open", "running", old, recent},
      {std::string("run-gofa"), "gofa.show", "running", old, old},
      {std::string("done-old"), "qev.open", "done", old, old},
      {std::string("failed-old"), "qev.open", "failed", old, std::string("2026-03-01")},
      {std::string("done-new"), "qev.open", "done", old, recent},
      {std::string("pending-old"), "qev.open", "pending", old, old},
  };
  for (const Row& r : rows) ASSERT_TRUE(insert_row(*store_, r));
  // "old" lies one second before this cutoff and "recent" one second after it. The bare date of
  // failed-old also has to count as earlier.
  const Instant cutoff = at_time(9, 50, 0);

  auto stale = ActionQueue::fail_stale(*store_, 1s, "abgebrochen", now_, cutoff, SuiteApp::Qev);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 1);
  EXPECT_EQ(outcome_of(*store_, "run-old")->error, "abgebrochen");
  EXPECT_EQ(outcome_of(*store_, "run-new")->state, "running");
  EXPECT_EQ(outcome_of(*store_, "run-gofa")->state, "running");

  // run-old has just been failed (updatedAt now), so it is not pruned yet.
  auto pruned = ActionQueue::prune(*store_, 1s, cutoff, SuiteApp::Qev);
  ASSERT_TRUE(pruned);
  // done-old and failed-old. pending-old is just as old, but pruning takes finished rows only.
  EXPECT_EQ(*pruned, 2);
  EXPECT_FALSE(outcome_of(*store_, "done-old"));
  EXPECT_FALSE(outcome_of(*store_, "failed-old"));
  for (const char* id : {"run-old", "run-new", "done-new", "pending-old"})
    EXPECT_TRUE(outcome_of(*store_, id)) << id;
}

// An outcome is stored without regard to the present state: the row goes from failed to done and
// back to failed.
TEST_F(ActionQueueTest, OutcomesOverwriteWhateverIsThereAndIgnoreMissingRows) {
  ASSERT_TRUE(
      insert_row(*store_, {std::string("a"), "qev.open", "failed", std::string("2026-03-01")}));
  ASSERT_TRUE(ActionQueue::store_result(*store_, 1s, "a", "{\"ok\":true}", now_));
  EXPECT_EQ(outcome_of(*store_, "a")->state, "done");
  EXPECT_EQ(outcome_of(*store_, "a")->result, "{\"ok\":true}");
  ASSERT_TRUE(ActionQueue::store_failure(*store_, 1s, "a", "kaputt", now_));
  EXPECT_EQ(outcome_of(*store_, "a")->state, "failed");
  EXPECT_EQ(outcome_of(*store_, "a")->error, "kaputt");
  // A missing row is no error, and none is created, so an outcome may arrive after its request has
  // been pruned.
  EXPECT_TRUE(ActionQueue::store_result(*store_, 1s, "gone", "{}", now_));
  EXPECT_FALSE(outcome_of(*store_, "gone"));
}

TEST_F(ActionQueueTest, RegistrationOverwritesAndIsAllOrNothing) {
  const auto reg = [&](std::string id, SuiteApp app, Instant when) {
    return ActionRegistration{std::move(id), "Titel", "{}", "{\"kind\":\"x\"}", when, app};
  };
  // SetUp registered gofa.show for Gofa. Registering it here for Qev changes the owner of the
  // existing row, because the action id alone identifies an action.
  const std::vector<ActionRegistration> list = {reg("qev.one", SuiteApp::Qev, at_time(1, 0, 0)),
                                                reg("gofa.show", SuiteApp::Qev, at_time(1, 0, 0))};
  ASSERT_TRUE(ActionRegistry::register_actions(*store_, 1s, list));
  auto again = list;
  for (auto& r : again) r.updatedAt = at_time(2, 0, 0);
  ASSERT_TRUE(ActionRegistry::register_actions(*store_, 1s, again));
  {
    auto conn = store_->connection();
    EXPECT_EQ(test::count_rows(**conn,
                               "SELECT count(*) FROM action_registry WHERE app = 'qev' "
                               "AND updatedAt = '2026-03-01 02:00:00.000'"),
              2);  // qev.one and the taken-over gofa.show
    // qev.open and gofa.show from SetUp plus qev.one. Registering the same list twice added no
    // duplicates.
    EXPECT_EQ(test::count_rows(**conn, "SELECT count(*) FROM action_registry"), 3);
  }
  {  // a row that the store refuses, after one that it accepts
    auto conn = store_->connection();
    // The trigger makes the database itself refuse one id, so the failure comes in the middle of
    // the list, after an insert that succeeded.
    ASSERT_TRUE((*conn)->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON action_registry WHEN new.actionId = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto failed = ActionRegistry::register_actions(
      *store_, 1s, {reg("qev.fresh", SuiteApp::Qev, now_), reg("bad", SuiteApp::Qev, now_)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, GraphErrorKind::Database);
  auto conn = store_->connection();
  // The first entry was accepted before the second failed, so finding no row proves that the whole
  // list was rolled back.
  EXPECT_EQ(test::count_rows(**conn,
                             "SELECT count(*) FROM action_registry WHERE actionId = "
                             "'qev.fresh'"),
            0);
}

}  // namespace
}  // namespace tavro::graph
