/*
 * Drives CoreStore::write through success, failing work, a held lock, two competing handles and a
 * thrown exception. Each write takes the lock file core.oslock within the given time, runs the
 * work on the connection and then commits or rolls back. The tests look at both sides of that: the
 * result the caller gets, and the number of events left in the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "store_queries.hpp"
#include "tavro/graph/core_store.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::count_rows;
using test::insert_event;

using test::count_events;

TEST(CoreStoreWrite, CommitsAndGivesTheWorksValue) {
  test::TempDir tmp;
  auto store = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(store);
  auto seq = store->write(1s, [](Connection& c) -> GraphResult<std::int64_t> {
    if (auto r = insert_event(c, "call.recorded"); !r) return support::err(r.error());
    return c.last_insert_rowid();
  });
  ASSERT_TRUE(seq) << seq.error().text();
  // The event log of a new store is empty, so the first row gets number 1.
  EXPECT_EQ(*seq, 1);
  EXPECT_EQ(count_events(*store), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "core.oslock"));
}

TEST(CoreStoreWrite, FailingWorkIsRolledBackAndNotRetried) {
  test::TempDir tmp;
  auto store = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(store);
  int runs = 0;
  // The first insert succeeds by itself; only a rollback of the whole work can bring the event
  // count back to 0. The second fails because a new store already has a "minSeq" row.
  auto r = store->write(1s, [&](Connection& c) -> GraphResult<void> {
    ++runs;
    if (auto ok = insert_event(c, "first"); !ok) return ok;
    return c.exec("INSERT INTO meta(key, value) VALUES ('minSeq', '1')");  // primary key taken
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::Database);
  EXPECT_EQ(r.error().sqlite.primary(), 19 /* SQLITE_CONSTRAINT */);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(count_events(*store), 0);
  // Lock and connection are free again.
  EXPECT_TRUE(store->write(0s, [](Connection& c) { return insert_event(c, "second"); }));
}

TEST(CoreStoreWrite, HeldWriterLockTimesOutAndChangesNothing) {
  test::TempDir tmp;
  auto store = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(store);
  // The lock is held by this same store object, so write must not treat a lock of its own as free
  // to enter. It stays held until the end of the test.
  auto held = store->lock().acquire(0s);
  ASSERT_TRUE(held);
  bool ran = false;
  auto r = store->write(100ms, [&](Connection& c) {
    ran = true;
    return insert_event(c, "x");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lock timeout: core.oslock");
  EXPECT_FALSE(ran);
  EXPECT_EQ(count_events(*store), 0);
}

TEST(CoreStoreWrite, TwoHandlesInTwoThreadsTakeTurns) {
  test::TempDir tmp;
  auto a = CoreStore::open(Container{tmp.path()});
  auto b = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(a && b);
  std::promise<void> inside;
  std::promise<void> let_go;
  std::atomic<bool> a_done{false};
  std::thread first([&] {
    auto r = a->write(5s, [&](Connection& c) -> GraphResult<void> {
      // Signals from inside the work, when the first writer already has the lock. The second
      // thread starts after this signal, so it is sure to find the lock taken.
      inside.set_value();
      let_go.get_future().wait();
      auto ok = insert_event(c, "a");
      // Set before the work returns, so the second writer can see true only if its own work ran
      // after this one.
      a_done = true;
      return ok;
    });
    EXPECT_TRUE(r);
  });
  inside.get_future().wait();
  std::atomic<bool> saw_a_done{false};
  std::thread second([&] {
    auto r = b->write(10s, [&](Connection& c) {
      saw_a_done = a_done.load();
      return insert_event(c, "b");
    });
    EXPECT_TRUE(r) << r.error().text();
  });
  // The result does not depend on this pause; without it the first writer might finish before the
  // second one has tried the lock at all.
  std::this_thread::sleep_for(60ms);  // give the second writer time to start polling
  let_go.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(saw_a_done);
  EXPECT_EQ(count_events(*a), 2);
}

TEST(CoreStoreWrite, ExceptionInWorkPoisonsTheConnection) {
  test::TempDir tmp;
  auto store = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(store);
  // The exception passes through write to the caller and is not turned into an error result.
  EXPECT_THROW((void)store->write(1s,
                                  [](Connection& c) -> GraphResult<void> {
                                    (void)insert_event(c, "x");
                                    throw std::runtime_error("broken invariant");
                                  }),
               std::runtime_error);
  // The handle stays unusable after the exception, even for work that would succeed; the refusal
  // comes as a normal error.
  auto r = store->write(1s, [](Connection& c) { return insert_event(c, "y"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store unavailable: core connection poisoned");
  // Nothing of the failed write is in the store, and the lock file is free.
  auto other = CoreStore::open(Container{tmp.path()});
  // Only the one handle is affected: a new one on the same folder opens, sees no event and gets
  // the lock without waiting.
  ASSERT_TRUE(other);
  EXPECT_EQ(count_events(*other), 0);
  EXPECT_TRUE(other->write(0s, [](Connection& c) { return insert_event(c, "z"); }));
}

}  // namespace
}  // namespace tavro::graph
