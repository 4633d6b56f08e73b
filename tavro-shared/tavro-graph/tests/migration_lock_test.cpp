/*
 * Checks the file lock and the timed wait built around it. FileLock::try_acquire answers at once
 * with a lock, Busy or an IoError, while MigrationLock::acquire waits up to a limit and turns
 * failure into a GraphError. The tests hold a lock in one handle and try for it with another in
 * the same process, so no helper program is needed.
 */
#include "tavro/graph/migration_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool is_busy(const FileLock::TryResult& r) {
  return std::holds_alternative<FileLock::Busy>(r);
}

TEST(FileLock, TwoHandlesInOneProcessExcludeEachOther) {
  test::TempDir tmp;
  // The folder sub does not exist yet, so taking the lock must create it as well.
  const auto path = tmp.path() / "sub" / "core.oslock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(std::holds_alternative<FileLock>(first));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // The second attempt must fail although it comes from the same process. POSIX record locks
  // belong to the process and would let it through.
  EXPECT_TRUE(is_busy(FileLock::try_acquire(path)));
  std::get<FileLock>(first).release();
  auto again = FileLock::try_acquire(path);
  EXPECT_TRUE(std::holds_alternative<FileLock>(again));
  {
    // The move hands over ownership, so the lock stays held through moved, and the emptied handle
    // must not release it.
    FileLock moved = std::move(std::get<FileLock>(again));
    EXPECT_TRUE(is_busy(FileLock::try_acquire(path)));
  }  // dropping releases
  EXPECT_TRUE(std::holds_alternative<FileLock>(FileLock::try_acquire(path)));
}

TEST(FileLock, UnopenablePathIsAnIoError) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_TRUE(std::holds_alternative<support::IoError>(
      FileLock::try_acquire(tmp.path() / "file" / "x.oslock")));
}

TEST(MigrationLock, WithoutWriterIsUnavailable) {
  // A default record has no lock file, which is reported as unavailable and not as a timeout.
  auto r = MigrationLock{}.acquire(0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store unavailable: MigrationLock: no writer lock configured");
}

TEST(MigrationLock, TimesOutAfterTheWaitNamingTheFile) {
  test::TempDir tmp;
  const MigrationLock record{tmp.path() / "core.oslock"};
  auto held = record.acquire(0s);  // a zero wait still tries once
  ASSERT_TRUE(held);

  const auto start = Clock::now();
  auto second = record.acquire(150ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, GraphErrorKind::LockTimeout);
  EXPECT_EQ(second.error().text(), "lock timeout: core.oslock");
  // The lower bound shows that the whole wait was used, the upper one that it ended soon after.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);

  // The same record can be used again after a timeout, once the holder lets go.
  held->release();
  EXPECT_TRUE(record.acquire(0s));
}

TEST(MigrationLock, ReportsTheIoErrorAtTheDeadline) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto r = MigrationLock{tmp.path() / "file" / "core.oslock"}.acquire(40ms);
  ASSERT_FALSE(r);
  // The cause is kept: a lock file that cannot be opened gives Io, not LockTimeout.
  EXPECT_EQ(r.error().kind, GraphErrorKind::Io);
}

TEST(MigrationLock, WaiterGetsTheLockWhenItIsReleased) {
  test::TempDir tmp;
  const MigrationLock record{tmp.path() / "core.oslock"};
  auto held = record.acquire(0s);
  ASSERT_TRUE(held);
  // The thread may make its first attempt before or after the release below; both orders must give
  // it the lock.
  auto waiter = std::thread([&] {
    auto got = record.acquire(10s);
    EXPECT_TRUE(got);
  });
  // The waiter polls; releasing lets it in well before its deadline.
  const auto start = Clock::now();
  held->release();
  waiter.join();
  // The bound is half of the waiter's 10 s limit, so a waiter that looked again only at its
  // deadline would fail.
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tavro::graph
