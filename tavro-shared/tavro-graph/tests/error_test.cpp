/*
 * Pins the message text of each kind of GraphError built here and the rule for telling a busy
 * database from other failures. It also checks at compile time which argument types can form a Sql
 * statement.
 */
#include "tavro/graph/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {
namespace {

TEST(GraphError, Texts) {
  struct Case {
    GraphError e;
    std::string_view want;
  };
  // Each text is a fixed prefix for the kind followed by the detail given. The I/O case ends with
  // the system's own message for ENOENT, so the expected text depends on the platform's wording.
  const Case cases[] = {
      {GraphError::container_unavailable(), "tavro container unavailable"},
      {GraphError::store_unavailable("core connection poisoned"),
       "store unavailable: core connection poisoned"},
      {GraphError::store_unavailable("MigrationLock: no writer lock configured"),
       "store unavailable: MigrationLock: no writer lock configured"},
      {GraphError::lock_timeout("core.oslock"), "lock timeout: core.oslock"},
      {GraphError::database(SqliteError{SQLITE_BUSY, "database is locked"}),
       "database error: database is locked"},
      {GraphError::io_error(support::IoError::from_errno(ENOENT, "open x")),
       "I/O error: open x: No such file or directory"},
      {GraphError::json("expected value at line 1 column 1"),
       "JSON error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.want);
}

TEST(GraphError, BusyOrLockedByPrimaryCode) {
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY. Comparing whole codes would miss these two cases.
  EXPECT_TRUE(GraphError::database(SqliteError{SQLITE_BUSY_SNAPSHOT, "x"}).busy_or_locked());
  EXPECT_TRUE(GraphError::database(SqliteError{SQLITE_LOCKED_SHAREDCACHE, "x"}).busy_or_locked());
  EXPECT_FALSE(
      GraphError::database(SqliteError{SQLITE_CONSTRAINT_PRIMARYKEY, "x"}).busy_or_locked());
  // A timeout on the lock file is not a SQLite error, so it does not count as busy.
  EXPECT_FALSE(GraphError::lock_timeout("core.oslock").busy_or_locked());
}

// Statements come from literals only: neither runtime pointers nor strings convert.
static_assert(std::is_constructible_v<Sql, const char (&)[9]>);
static_assert(!std::is_constructible_v<Sql, const char*>);
static_assert(!std::is_constructible_v<Sql, std::string>);
static_assert(!std::is_constructible_v<Sql, std::string_view>);

}  // namespace
}  // namespace tavro::graph
