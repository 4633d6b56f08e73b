/*
 * Opens SQLite stores, brings them to the current schema and lets readers wait meanwhile.
 * open_database creates a missing file, sets the connection up and calls run_migrations, which
 * copies a store that already has migrations and then applies the pending ones in order. A marker
 * file beside the store covers creation and migration, and open_read_only polls it before opening.
 * The marker is only advisory: a failure to write it is ignored, and so is a wait that runs out.
 */
#include "tavro/graph/db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <thread>

#include "fs.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph {
namespace fs = std::filesystem;
using support::err;
using support::Ok;

namespace {
constexpr std::string_view kDbLog = "tavro_graph::db";

void write_marker(const fs::path& store) {
  (void)impl::write_small_file(marker_path(store), std::to_string(::getpid()));
}

void remove_marker(const fs::path& store) {
  ::unlink(marker_path(store).c_str());
}

// "%Y%m%dT%H%M%SZ" of the current UTC time.
std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

GraphResult<void> prune_backups(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::path> found;
  // The error_code forms keep a listing failure from throwing. It ends the loop and is returned
  // before anything is deleted.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  }
  if (ec)
    return err(
        GraphError::io_error(support::IoError::from_error_code(ec, "list " + folder.string())));
  // The stamp in the names has a fixed width with the largest unit first, so order by name is
  // order by age, oldest first.
  std::sort(found.begin(), found.end());
  if (found.size() <= kBackupsKept) return Ok{};
  // Deletes from the oldest end. If kBackupsKept were 3, five files would lose indexes 0 and 1. A
  // failed unlink is ignored, and that file is a candidate again next time.
  for (std::size_t i = 0; i + kBackupsKept < found.size(); ++i) ::unlink(found[i].c_str());
  return Ok{};
}

// A copy of the store before it is upgraded; only ever logged when it fails.
GraphResult<void> back_up(Connection& connection, const fs::path& path) {
  const fs::path folder = path.parent_path() / "backups";
  if (auto made = impl::create_private_dirs(folder); !made)
    return err(GraphError::io_error(std::move(made).error()));
  const fs::path target = folder / (backup_name_prefix(path) + backup_stamp() + ".sqlite");
  // An empty 0600 file first, so the copy is as private as the store;
  // VACUUM INTO accepts an empty target. A copy of that name already made
  // this second is kept as it is.
  if (auto made = impl::create_new_file(target); !made) {
    if (made.error().kind == support::IoErrorKind::AlreadyExists) return Ok{};
    return err(GraphError::io_error(std::move(made).error()));
  }
  // Collects each failure in one place, so that the unfinished target can be removed below. The
  // statement is destroyed on leaving the lambda, before that removal.
  auto copied = [&]() -> GraphResult<void> {
    // SQLite refuses VACUUM inside a transaction, so the copy has to be made before apply_pending
    // begins one.
    auto stmt = connection.prepare("VACUUM INTO ?1");
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = stmt->bind(1, support::to_valid_utf8(target.string())); !b) return b;
    auto stepped = stmt->step();
    if (!stepped) return err(std::move(stepped).error());
    return Ok{};
  }();
  if (!copied) {
    ::unlink(target.c_str());
    return copied;
  }
  // Older copies go only after the new one is complete, so a failed copy costs none of them.
  return prune_backups(folder, backup_name_prefix(path));
}

// The switch of a brand-new file to write-ahead logging needs SQLite's
// exclusive lock, and SQLite answers busy at once rather than risk a deadlock
// when another opener reads the same new file; so the switch is retried for
// as long as the busy timeout. The text returned (the mode in force) is not
// checked: a store that cannot use WAL stays in its mode.
GraphResult<void> switch_to_wal(Connection& conn, std::chrono::milliseconds busy_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    auto mode = conn.prepare("PRAGMA journal_mode = WAL");
    if (!mode) return err(std::move(mode).error());
    auto row = mode->step();
    if (row) {
      if (!*row)
        return err(GraphError::database(SqliteError{/*SQLITE_ERROR*/ 1, "Query returned no rows"}));
      return Ok{};
    }
    // The deadline is looked at after a try, so even a timeout of zero gives one attempt. Errors
    // other than busy or locked are returned at once.
    if (!row.error().busy_or_locked() || std::chrono::steady_clock::now() >= deadline) {
      return err(std::move(row).error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs inside the transaction opened by apply_pending. The pending list was read before that
// transaction, so the identifier is looked up again under the write lock; of two processes
// starting together, the second finds the row and skips the SQL.
GraphResult<void> apply_one(Connection& connection, const Migration& m) {
  auto stmt =
      connection.prepare("SELECT EXISTS(SELECT 1 FROM grdb_migrations WHERE identifier = ?1)");
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind(1, m.identifier); !b) return b;
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row)
    return err(GraphError::database(SqliteError{/*SQLITE_ERROR*/ 1, "Query returned no rows"}));
  const bool applied = stmt->column_int64(0) != 0;
  // The query has delivered its row but was not stepped to its end. Releasing it matters because
  // SQLite refuses some schema changes, such as DROP TABLE, while a statement is still active.
  stmt = Statement();
  if (applied) return Ok{};  // another process was first
  // The migration and the row recording it share the caller's transaction, so a failure between
  // them undoes both.
  if (auto ran = connection.exec(m.sql); !ran) return ran;
  auto insert = connection.prepare("INSERT INTO grdb_migrations (identifier) VALUES (?1)");
  if (!insert) return err(std::move(insert).error());
  if (auto b = insert->bind(1, m.identifier); !b) return b;
  auto done = insert->step();
  if (!done) return err(std::move(done).error());
  return Ok{};
}

// Each migration has a transaction of its own. If the third fails, the first two stay committed,
// later ones are not tried, and the next open resumes at the third.
GraphResult<void> apply_pending(Connection& connection, const std::vector<Migration>& pending) {
  for (const Migration& m : pending) {
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto applied = apply_one(connection, m);
    if (applied) applied = connection.exec("COMMIT");
    if (!applied) {
      (void)connection.exec("ROLLBACK");
      return applied;
    }
  }
  return Ok{};
}
}  // namespace

// Appends to the full name instead of replacing the extension: core.sqlite gives
// core.sqlite.migrating. Writers and waiting readers must both get the path from here.
fs::path marker_path(const fs::path& store) {
  fs::path m = store;
  m += ".migrating";
  return m;
}

// Drops the last extension only: core.sqlite gives core.pre- and qev.projection.sqlite gives
// qev.projection.pre-. Stores in one folder share the backups folder, and this prefix keeps
// pruning to a store's own copies.
std::string backup_name_prefix(const fs::path& store) {
  return store.stem().string() + ".pre-";
}

GraphResult<std::set<std::string>> read_applied_migrations(Connection& connection) {
  auto stmt = connection.prepare("SELECT identifier FROM grdb_migrations");
  if (!stmt) return err(std::move(stmt).error());
  std::set<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) break;
    out.insert(stmt->column_text(0).value_or(std::string()));
  }
  return out;
}

// Keeps the order of the given list, which is the order in which the migrations will run.
std::vector<Migration> pending_migrations(std::span<const Migration> migrations,
                                          const std::set<std::string>& applied) {
  std::vector<Migration> out;
  for (const Migration& m : migrations) {
    if (!applied.contains(std::string(m.identifier))) out.push_back(m);
  }
  return out;
}

GraphResult<void> run_migrations(Connection& connection, const fs::path& path,
                                 std::span<const Migration> migrations) {
  if (auto made = connection.exec(
          "CREATE TABLE IF NOT EXISTS grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
      !made) {
    return made;
  }
  auto applied = read_applied_migrations(connection);
  if (!applied) return err(std::move(applied).error());
  const std::vector<Migration> pending = pending_migrations(migrations, *applied);
  if (pending.empty()) return Ok{};

  // A store without recorded migrations is new, so it is not copied. A failed copy does not stop
  // the upgrade.
  if (!applied->empty()) {
    if (auto copied = back_up(connection, path); !copied) {
      QEV_ERROR(kDbLog)
          .text("path", path.string())
          .msg("tavro store: no copy before the migration: {}", copied.error().text());
    }
  }
  write_marker(path);
  auto outcome = apply_pending(connection, pending);
  remove_marker(path);

  // Read afresh, and also after a failed run, because the rows may have changed since the first
  // read. The result affects the log only; the outcome returned is that of apply_pending.
  if (auto now_applied = read_applied_migrations(connection)) {
    const bool unknown =
        std::any_of(now_applied->begin(), now_applied->end(), [&](const std::string& id) {
          return std::none_of(migrations.begin(), migrations.end(),
                              [&](const Migration& m) { return m.identifier == id; });
        });
    if (unknown) {
      QEV_INFO(kDbLog)
          .text("path", path.string())
          .msg("tavro store was migrated by a newer app version (forward-only)");
    }
  }
  return outcome;
}

GraphResult<Connection> open_database(const fs::path& path, std::span<const Migration> migrations,
                                      const StoreOptions& options) {
  if (path.has_parent_path()) {
    if (auto made = impl::create_private_dirs(path.parent_path()); !made) {
      return err(GraphError::io_error(std::move(made).error()));
    }
  }
  bool made_marker = false;
  // The marker is written before the file appears, so a reader that sees the new file can also see
  // that it is not ready. Creating the file here gives it mode 0600 before SQLite opens it. The
  // result is ignored, since another opener may have been first and the open below reports real
  // trouble.
  if (!impl::path_exists(path)) {
    write_marker(path);
    (void)impl::create_new_file(path);
    made_marker = true;
  }
  auto opened = [&]() -> GraphResult<Connection> {
    auto conn = Connection::open(path, OpenMode::ReadWrite);
    if (!conn) return conn;
    // Set before the other statements, so that they wait for a lock instead of failing at once.
    if (auto t = conn->set_busy_timeout(options.busy_timeout); !t) return err(std::move(t).error());
    if (auto wal = switch_to_wal(*conn, options.busy_timeout); !wal)
      return err(std::move(wal).error());
    // Foreign key enforcement belongs to the connection, not to the file, so each open sets it.
    // SQLite ignores the setting inside a transaction, hence its place before the migrations.
    if (auto p = conn->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"); !p) {
      return err(std::move(p).error());
    }
    if (auto m = run_migrations(*conn, path, migrations); !m) return err(std::move(m).error());
    return conn;
  }();
  // Covers a failure that came before run_migrations reached its own removal of the marker.
  if (made_marker) remove_marker(path);
  return opened;
}

// Gives true when the marker is gone or stale, false when max_wait runs out first. The age is
// taken on the system clock, because file times use it; the deadline uses the steady clock, so a
// clock change cannot stretch the wait.
bool wait_for_marker(const fs::path& marker, std::chrono::nanoseconds staleness,
                     std::chrono::nanoseconds max_wait) {
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) return true;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    // With a staleness of 10 s, a marker 12 s old ends the wait at once. One dated in the future
    // counts as fresh, so the deadline bounds that case.
    if (now >= modified && now - modified > staleness)
      return true;  // left behind by a dead process
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Neither creates nor migrates, so the caller may meet an older schema. A missing store and a
// failed open both give none, without the cause.
std::optional<Connection> open_read_only(const fs::path& path, const StoreOptions& options) {
  if (!impl::path_exists(path)) return std::nullopt;
  (void)wait_for_marker(marker_path(path), kMarkerStaleness, kMarkerMaxWait);
  auto conn = Connection::open(path, OpenMode::ReadOnly);
  if (!conn) return std::nullopt;
  if (!conn->set_busy_timeout(options.busy_timeout)) return std::nullopt;
  return std::move(conn).value();
}

}  // namespace tavro::graph
