/*
 * Checks how stores are created, migrated, copied before a migration and opened for reading. Most
 * tests prepare a container in some earlier state, open it through CoreStore, ProjectionStore or
 * open_database, and then inspect the applied migrations, the files on disk and the log. A log
 * Capture records what happens after it is made, so its place in a test decides which opens are
 * judged. The migration lists passed to open_database let a test stop at an older schema or add an
 * unknown step.
 */
#include "tavro/graph/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qev/log/capture.hpp"
#include "store_queries.hpp"
#include "tavro/graph/core_store.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
using test::applied;
using test::count_rows;
using test::files_in;
namespace fs = std::filesystem;

// Returns the permission bits, or 0 when stat fails, so a missing file also fails a comparison
// with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(OpenDatabase, NewContainerGetsTheWholeSchemaPrivately) {
  test::TempDir tmp;
  const Container c{tmp.path() / "tavro"};
  qev::log::Capture log;
  auto store = CoreStore::open(c);
  ASSERT_TRUE(store) << store.error().text();
  auto conn = store->connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(applied(**conn), (std::vector<std::string>{"core-v1", "core-v2", "core-v3"}));
  EXPECT_EQ(count_rows(**conn, "SELECT count(*) FROM meta WHERE key = 'minSeq' AND value = '0'"),
            1);
  EXPECT_EQ(
      count_rows(**conn,
                 "SELECT count(*) FROM pragma_table_info('organizations') WHERE name = 'color'"),
      1);
  EXPECT_EQ(count_rows(**conn,
                       "SELECT count(*) FROM sqlite_master WHERE name = 'idx_action_queue_state'"),
            1);
  auto mode = (*conn)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");

  // The listing is taken while the store is open, when SQLite keeps the -wal and -shm files. It
  // also shows that creating a store leaves no marker and no backups folder.
  EXPECT_EQ(files_in(c.path),
            (std::vector<std::string>{"core.sqlite", "core.sqlite-shm", "core.sqlite-wal"}));
  EXPECT_EQ(mode_of(c.path), 0700u);
  for (const char* f : {"core.sqlite", "core.sqlite-wal", "core.sqlite-shm"})
    EXPECT_EQ(mode_of(c.path / f), 0600u) << f;
  EXPECT_TRUE(log.events_for("tavro_graph::db").empty());
}

TEST(OpenDatabase, UpToDateStoreIsOpenedQuietlyWithoutCopy) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  ASSERT_TRUE(CoreStore::open(c));
  // The capture starts after the first open, so it judges the second one alone.
  qev::log::Capture log;
  ASSERT_TRUE(CoreStore::open(c));
  EXPECT_FALSE(fs::exists(c.path / "backups"));
  EXPECT_FALSE(fs::exists(marker_path(core_db_path(c))));
  EXPECT_TRUE(log.events_for("tavro_graph::db").empty());
}

TEST(OpenDatabase, OlderStoreIsCopiedOnceAndOnlyTwoCopiesRemain) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  const fs::path store = core_db_path(c);
  // Applying the first two migrations makes a store that lacks core-v3, so the next open has work
  // to do and must copy the store first.
  ASSERT_TRUE(open_database(store, std::span(CORE_MIGRATIONS).first(2)));
  fs::create_directories(c.path / "backups");
  // Three old copies belong to core and one to another store. The new copy makes four for core, of
  // which the newest two stay: the one from 2026 and the new one.
  for (const char* old :
       {"core.pre-20240101T000000Z.sqlite", "core.pre-20250101T000000Z.sqlite",
        "core.pre-20260101T000000Z.sqlite", "qev.projection.pre-20200101T000000Z.sqlite"}) {
    std::ofstream(c.path / "backups" / old) << "old";
  }

  auto store_handle = CoreStore::open(c);
  ASSERT_TRUE(store_handle) << store_handle.error().text();
  auto conn = store_handle->connection();
  EXPECT_EQ(applied(**conn), (std::vector<std::string>{"core-v1", "core-v2", "core-v3"}));

  const auto left = files_in(c.path / "backups");
  ASSERT_EQ(left.size(), 3u);  // the other store's copy is not touched
  EXPECT_EQ(left[0], "core.pre-20260101T000000Z.sqlite");
  // The time in the new name is not known beforehand, so its shape is checked and that it sorts
  // after the 2026 copy. The timestamps have a fixed width, which makes name order equal to time
  // order.
  EXPECT_TRUE(left[1].starts_with("core.pre-2") && left[1].ends_with("Z.sqlite") &&
              left[1] > left[0]);
  EXPECT_EQ(left[2], "qev.projection.pre-20200101T000000Z.sqlite");
  EXPECT_EQ(mode_of(c.path / "backups" / left[1]), 0600u);

  // The copy is the store as it was: core-v3's table is not in it.
  auto copy = Connection::open(c.path / "backups" / left[1], OpenMode::ReadOnly);
  ASSERT_TRUE(copy);
  EXPECT_EQ(applied(*copy), (std::vector<std::string>{"core-v1", "core-v2"}));
  EXPECT_EQ(count_rows(*copy, "SELECT count(*) FROM sqlite_master WHERE name = 'action_queue'"), 0);
  EXPECT_FALSE(fs::exists(marker_path(store)));
}

TEST(OpenDatabase, FailingMigrationKeepsEarlierOnesAndLeavesNoMarker) {
  test::TempDir tmp;
  const fs::path store = tmp.path() / "core.sqlite";
  // The middle entry fails on its second statement, after its first has already created table t.
  // The entry behind it must then not run.
  const Migration list[] = {CORE_MIGRATIONS[0],
                            {"core-bad", "CREATE TABLE t (a); CREATE TABLE t (a);"},
                            CORE_MIGRATIONS[1]};
  auto opened = open_database(store, list);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, GraphErrorKind::Database);
  EXPECT_EQ(opened.error().text(), "database error: table t already exists");
  EXPECT_FALSE(fs::exists(marker_path(store)));
  auto conn = Connection::open(store, OpenMode::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(applied(*conn), std::vector<std::string>{"core-v1"});
  // Table t is gone although its first CREATE succeeded, so a migration is undone as a whole while
  // core-v1 before it stays.
  EXPECT_EQ(count_rows(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
}

TEST(OpenDatabase, UnknownIdentifiersAreLeftAloneAndNotedOnlyWhenMigrating) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  // The identifier core-v9 is not in CORE_MIGRATIONS, which makes this store look like the work of
  // a newer program.
  const Migration newer[] = {CORE_MIGRATIONS[0], {"core-v9", "CREATE TABLE later (id TEXT)"}};
  ASSERT_TRUE(open_database(core_db_path(c), newer));

  qev::log::Capture log;
  ASSERT_TRUE(CoreStore::open(c));  // core-v2 and core-v3 pending
  auto events = log.events_for("tavro_graph::db");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qev::log::Level::Info);
  EXPECT_EQ(events[0].message, "tavro store was migrated by a newer app version (forward-only)");
  EXPECT_EQ(events[0].value("path"), core_db_path(c).string());

  log.clear();
  auto again = CoreStore::open(c);  // nothing pending: no notice
  ASSERT_TRUE(again);
  EXPECT_TRUE(log.events_for("tavro_graph::db").empty());
  auto conn = again->connection();
  // core-v9 was applied before core-v2 and core-v3 but is listed last, so the list follows the
  // identifiers and not the order of application.
  EXPECT_EQ(applied(**conn),
            (std::vector<std::string>{"core-v1", "core-v2", "core-v3", "core-v9"}));
}

TEST(OpenDatabase, BackupFailureIsLoggedAndTheOpenGoesOn) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  ASSERT_TRUE(open_database(core_db_path(c), std::span(CORE_MIGRATIONS).first(1)));
  // A file called backups prevents the folder from being made, so the copy before the migration
  // must fail.
  std::ofstream(c.path / "backups") << "a file in the way";
  qev::log::Capture log;
  ASSERT_TRUE(CoreStore::open(c));
  auto events = log.events_for("tavro_graph::db");
  // The failed copy costs one Error event and nothing more; the pending migrations still run and
  // the open succeeds.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qev::log::Level::Error);
  EXPECT_TRUE(
      events[0].message.starts_with("tavro store: no copy before the migration: I/O error: "))
      << events[0].message;
}

TEST(ProjectionStore, OpensWithTheFullTextIndexKeptByTriggers) {
  test::TempDir tmp;
  auto store = ProjectionStore::open(Container{tmp.path()}, SuiteApp::Qev);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->path(), tmp.path() / "qev.projection.sqlite");
  auto conn = store->connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(applied(**conn), std::vector<std::string>{"proj-v1"});
  // The rows are written to nodes alone; the index is filled by triggers. Changing alpha to beta
  // must both add the new term and remove the old one, which the two MATCH queries check.
  ASSERT_TRUE((*conn)->exec(
      "INSERT INTO nodes (urn, type, app, title, searchText, updatedAt) "
      "VALUES ('tavro:qev/call/1', 'call', 'qev', 'Call', 'alpha', '2026-01-01 00:00:00.000');"
      "UPDATE nodes SET searchText = 'beta';"));
  EXPECT_EQ(count_rows(**conn, "SELECT count(*) FROM nodes_fts WHERE nodes_fts MATCH 'beta'"), 1);
  EXPECT_EQ(count_rows(**conn, "SELECT count(*) FROM nodes_fts WHERE nodes_fts MATCH 'alpha'"), 0);
}

TEST(ReadOnly, MissingFileGivesNoneAndCreatesNothing) {
  test::TempDir tmp;
  EXPECT_FALSE(open_read_only(tmp.path() / "gofa.projection.sqlite"));
  // A missing store must not be created as an empty file by a reader, since opening in SQLite's
  // usual read-write-create mode would do that.
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(ReadOnly, StaleMarkerDoesNotDelayAndAFreshOneIsWaitedFor) {
  test::TempDir tmp;
  const fs::path store = tmp.path() / "qev.projection.sqlite";
  ASSERT_TRUE(open_database(store, PROJECTION_MIGRATIONS));
  const fs::path marker = marker_path(store);
  std::ofstream(marker) << "12345";

  const auto start = std::chrono::steady_clock::now();
  // The marker was just written and nobody removes it, so the wait runs its full 60 ms and reports
  // false.
  EXPECT_FALSE(wait_for_marker(marker, kMarkerStaleness, 60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  // Both file times are set back by 60 seconds, which makes the marker count as stale without the
  // test having to wait.
  timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  const auto stale_start = std::chrono::steady_clock::now();
  auto conn = open_read_only(store);
  // The bound leaves room for a slow machine but still fails if the reader waits long for the
  // stale marker.
  EXPECT_LT(std::chrono::steady_clock::now() - stale_start, 2s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(applied(*conn), std::vector<std::string>{"proj-v1"});
  EXPECT_FALSE(conn->exec("CREATE TABLE x (a)"));  // read-only

  fs::remove(marker);
  // With no marker there is nothing to wait for, so even a zero limit gives true.
  EXPECT_TRUE(wait_for_marker(marker, kMarkerStaleness, 0s));
}

}  // namespace
}  // namespace tavro::graph
