// The store shared by real processes: tools/tavro-graph-helper plays the other
// application of the suite.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "helper_process.hpp"
#include "qev/log/capture.hpp"
#include "store_queries.hpp"
#include "tavro/graph/core_store.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::count_rows;
using test::HelperProcess;
using test::insert_event;
using Clock = std::chrono::steady_clock;

using test::count_events;

// Several processes race to create the same store. The race exists just once per container, so
// each round starts with a new one to give it another chance to go wrong.
TEST(Processes, ManyOpenersOfABrandNewContainerAllSucceed) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    test::TempDir tmp;
    // This folder is not created here; making it is part of the race.
    const std::string dir = (tmp.path() / "tavro").string();
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (int i = 0; i < kProcesses; ++i) {
      helpers.push_back(
          std::make_unique<HelperProcess>(std::vector<std::string>{"open", dir, "--barrier"}));
      ASSERT_TRUE(helpers.back()->started());
    }
    // All helpers must report ready before the first is let go. With both steps in one loop the
    // helpers would run one after another and not compete.
    for (auto& h : helpers) ASSERT_EQ(h->read_line(), "ready");
    for (auto& h : helpers) h->send_line();  // start barrier
    for (auto& h : helpers) {
      EXPECT_EQ(h->read_line(), "ok") << "round " << round;
      EXPECT_EQ(h->wait(), 0);
    }
    auto conn = Connection::open(core_db_path(Container{dir}), OpenMode::ReadOnly);
    ASSERT_TRUE(conn);
    // Each migration is recorded once, although four processes may all have found it pending.
    EXPECT_EQ(test::applied(*conn), (std::vector<std::string>{"core-v1", "core-v2", "core-v3"}));
    // The single row is the one the schema puts in; a repeated set-up could leave more.
    EXPECT_EQ(count_rows(*conn, "SELECT count(*) FROM meta"), 1);
    EXPECT_FALSE(std::filesystem::exists(marker_path(core_db_path(Container{dir}))));
  }
}

// Each helper raises a shared counter in meta. If two of them read the same old value, one
// increase would be lost and the total would come out too low.
TEST(Processes, WritersInSeveralProcessesNeverLoseAnUpdate) {
  test::TempDir tmp;
  const std::string dir = tmp.path().string();
  // The schema is made before the helpers start, so they compete over writes and not over
  // migrations.
  ASSERT_TRUE(CoreStore::open(Container{dir}));
  constexpr int kProcesses = 4;
  constexpr int kWrites = 25;
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  for (int i = 0; i < kProcesses; ++i) {
    helpers.push_back(std::make_unique<HelperProcess>(
        std::vector<std::string>{"count-writes", dir, std::to_string(kWrites), "--barrier"}));
  }
  for (auto& h : helpers) ASSERT_EQ(h->read_line(), "ready");
  for (auto& h : helpers) h->send_line();
  for (auto& h : helpers) {
    // The longer limit allows for helpers that queue behind each other for the writer lock.
    EXPECT_EQ(h->read_line(60s), "done");
    EXPECT_EQ(h->wait(), 0);
  }
  auto store = CoreStore::open(Container{dir});
  auto conn = store->connection();
  auto stmt = (*conn)->prepare("SELECT value FROM meta WHERE key = 'counter'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  // Four processes with 25 writes each must give exactly 100.
  EXPECT_EQ(stmt->column_text(0), std::to_string(kProcesses * kWrites));
}

TEST(Processes, LockHeldByAnotherProcessTimesOutUntilItsHolderIsKilled) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  auto store = CoreStore::open(c);
  ASSERT_TRUE(store);
  // The helper locks the very file that the store's own writes must take, as the error text below
  // confirms.
  HelperProcess holder({"hold-lock", (c.path / "core.oslock").string()});
  ASSERT_EQ(holder.read_line(), "held");

  const auto start = Clock::now();
  auto r = store->write(300ms, [](Connection& conn) { return insert_event(conn, "x"); });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::LockTimeout);
  EXPECT_EQ(r.error().text(), "lock timeout: core.oslock");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // The refused write left no row behind.
  EXPECT_EQ(count_events(*store), 0);

  holder.kill();  // the kernel frees the lock with its holder
  // A zero wait is enough, because kill returns after the holder has been collected and its lock
  // is already free.
  EXPECT_TRUE(store->write(0s, [](Connection& conn) { return insert_event(conn, "y"); }));
  EXPECT_EQ(count_events(*store), 1);
}

// The helper here blocks the database itself and not the lock file. The write therefore gets past
// the file lock and fails in SQLite, which gives a Database error in place of LockTimeout.
TEST(Processes, PlainSqliteWriterGivesBusyAfterTheRetries) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  // A short busy timeout keeps the five attempts quick.
  auto store = CoreStore::open(c, StoreOptions{100ms});
  ASSERT_TRUE(store);
  HelperProcess holder({"hold-sqlite", c.path.string()});
  ASSERT_EQ(holder.read_line(), "held");

  // Counts how often the callback runs, to show that it is not called unless a transaction has
  // begun.
  int runs = 0;
  const auto start = Clock::now();
  auto r = store->write(1s, [&](Connection& conn) {
    ++runs;
    return insert_event(conn, "x");
  });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::Database);
  EXPECT_EQ(r.error().sqlite.primary(), 5 /* SQLITE_BUSY */);
  EXPECT_EQ(r.error().text(), "database error: database is locked");
  EXPECT_EQ(runs, 0);  // BEGIN IMMEDIATE never got through
  // Five attempts each wait out the 100 ms busy timeout, with four pauses of 50 ms between them:
  // 500 + 200 = 700 ms at least.
  EXPECT_GE(took, 5 * 100ms + 4 * 50ms);

  holder.send_line();  // rolls back and ends
  // The write below must not start until the holder has ended and its transaction is gone.
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(store->write(1s, [](Connection& conn) { return insert_event(conn, "y"); }));
}

TEST(Processes, ReaderInAnotherProcessKeepsItsSnapshot) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  auto store = CoreStore::open(c);
  ASSERT_TRUE(store);
  HelperProcess reader({"read-snapshot", core_db_path(c).string()});
  // This answer shows that the reader's transaction has already read the database, which fixes its
  // snapshot before the write below.
  ASSERT_EQ(reader.read_line(), "count 0");
  // The write succeeds while the reader is still in its transaction; in WAL mode readers do not
  // block a writer.
  ASSERT_TRUE(store->write(1s, [](Connection& conn) { return insert_event(conn, "x"); }));
  reader.send_line();
  EXPECT_EQ(reader.read_line(), "count 0");  // same read transaction
  EXPECT_EQ(reader.read_line(), "count 1");  // a new one sees the write
  EXPECT_EQ(reader.wait(), 0);
}

TEST(Processes, DeathInsideAWriteLeavesASoundStore) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  auto store = CoreStore::open(c);
  ASSERT_TRUE(store);
  HelperProcess crasher({"crash-in-write", c.path.string()});
  EXPECT_EQ(crasher.read_line(), "in-transaction");
  // The code 3 is the helper's own exit code; death by a signal would give 128 or more.
  EXPECT_EQ(crasher.wait(), 3);

  {
    // The inner scope lets go of the connection before the store is asked to write again.
    auto conn = store->connection();
    ASSERT_TRUE(conn);
    auto check = (*conn)->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    check = Statement();
    // The unfinished transaction of the dead process must not show up as a row.
    EXPECT_EQ(count_rows(**conn, "SELECT count(*) FROM event_log"), 0);
  }
  // With a zero wait this also proves that the dead process left no lock behind.
  auto r = store->write(0s, [](Connection& cn) { return insert_event(cn, "after"); });
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(count_events(*store), 1);
}

// The helper applies core-v4 on top of the known migrations, so nothing is pending for this
// program. That is why no notice is logged and no copy is made, even though an unknown identifier
// is present.
TEST(Processes, StoreMigratedByANewerProgramOpensWithoutComplaint) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  HelperProcess newer({"migrate-extra", c.path.string()});
  EXPECT_EQ(newer.read_line(), "ok");
  EXPECT_EQ(newer.wait(), 0);

  qev::log::Capture log;
  auto store = CoreStore::open(c);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(log.events_for("tavro_graph::db").empty());
  EXPECT_FALSE(std::filesystem::exists(c.path / "backups"));
  auto conn = store->connection();
  // The unknown entry stays in the list; opening the store does not remove it.
  EXPECT_EQ(test::applied(**conn),
            (std::vector<std::string>{"core-v1", "core-v2", "core-v3", "core-v4"}));
  EXPECT_TRUE(std::filesystem::exists(c.path / "core.sqlite"));
}

}  // namespace
}  // namespace tavro::graph
