/*
 * Writes and deletes nodes in a SQLite projection, keyed by urn. write_node and remove_node each
 * lock the connection and run one transaction that finish closes, while upsert_node works on the
 * caller's connection and begins no transaction. write_node first takes the catalog lock file and
 * checks the node against the catalog, and it reuses the prepared statement in upsert_ while
 * holding the connection's lock.
 */
#include <sqlite3.h>

#include "tavro/graph/catalog.hpp"
#include "tavro/graph/core_store.hpp"

namespace tavro::graph {
using support::err;
using support::Ok;

namespace {
// Must match both the placeholders in prepare_upsert and the length of texts in run_upsert.
constexpr int kUpsertParameters = 9;

GraphResult<void> run_upsert(Statement& stmt, const Node& node) {
  if (stmt.parameter_count() != kUpsertParameters)
    return err(GraphError::database(
        SqliteError{SQLITE_RANGE, "the node upsert does not take nine parameters"}));
  // texts below holds only views, so the formatted strings need names that outlive it.
  const std::string urn = node.urn.text();
  const std::string updated = format_timestamp(node.updatedAt);
  const std::optional<std::string> ts =
      node.timestamp ? std::optional<std::string>(format_timestamp(*node.timestamp)) : std::nullopt;
  // The order is that of ?1 to ?9 in the SQL. An absent subtitle or timestamp is an empty optional
  // and is bound as NULL.
  const std::optional<std::string_view> texts[] = {
      urn, node.type,      text(node.app),  node.title, node.subtitle,
      ts,  node.propsJSON, node.searchText, updated};
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const auto& t : texts) {
    auto bound = t ? stmt.bind(index, *t) : stmt.bind_null(index);
    if (!bound) return bound;
    ++index;
  }
  // The outcome is kept before the reset, which readies a cached statement for its next binding.
  auto row = stmt.step();
  (void)stmt.reset();
  if (!row) return err(std::move(row).error());
  if (*row)
    return err(GraphError::database(SqliteError{SQLITE_MISUSE, "the node upsert returned a row"}));
  return Ok{};
}

// On a known urn the existing row is updated in place instead of being deleted and inserted again;
// excluded names the values the insert would have stored.
GraphResult<Statement> prepare_upsert(Connection& c) {
  return c.prepare_persistent(
      "INSERT INTO nodes (urn, type, app, title, subtitle, timestamp, propsJSON, searchText, "
      "updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(urn) DO UPDATE SET "
      "type = excluded.type, app = excluded.app, title = excluded.title, "
      "subtitle = excluded.subtitle, timestamp = excluded.timestamp, "
      "propsJSON = excluded.propsJSON, searchText = excluded.searchText, "
      "updatedAt = excluded.updatedAt");
}

// Commits, or rolls back and returns the work's or the commit's error.
GraphResult<void> finish(Connection& c, GraphResult<void> work) {
  if (work) work = c.exec("COMMIT");
  // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
  // itself, hence the check.
  if (!work && c.in_transaction()) (void)c.exec("ROLLBACK");
  return work;
}
}  // namespace

std::filesystem::path catalog_lock_path(const Container& container) {
  return container.path / "catalog.oslock";
}

GraphResult<void> ProjectionStore::upsert_node(Connection& c, const Node& node) {
  auto stmt = prepare_upsert(c);
  if (!stmt) return err(std::move(stmt).error());
  return run_upsert(*stmt, node);
}

GraphResult<void> ProjectionStore::write_node(const Node& node,
                                              std::chrono::nanoseconds lock_wait) {
  // Comes first because the lock file lies inside the container directory.
  if (auto ensured = ensure_container(container_); !ensured) return ensured;
  // Lock order: the catalog lock file, then the connection mutex.
  auto held = MigrationLock{catalog_lock_path(container_)}.acquire(lock_wait);
  if (!held) return err(std::move(held).error());
  // held lives until the method returns, so the catalog lock covers this check and the commit.
  if (auto checked = Catalog::check_node(container_, node); !checked) return checked;

  auto guard = conn_->lock();
  if (!guard) return err(std::move(guard).error());
  Connection& c = **guard;
  // IMMEDIATE asks for the write lock now, so a busy database shows up before any work is done.
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  GraphResult<void> work = Ok{};
  // Prepared on first use. A failure goes into work instead of returning, so that finish still
  // ends the open transaction.
  if (!upsert_) {
    auto prepared = prepare_upsert(c);
    if (prepared)
      upsert_ = std::make_unique<Statement>(std::move(prepared).value());
    else
      work = err(std::move(prepared).error());
  }
  if (work) work = run_upsert(*upsert_, node);
  return finish(c, std::move(work));
}

GraphResult<void> ProjectionStore::remove_node(const Urn& urn) {
  auto guard = conn_->lock();
  if (!guard) return err(std::move(guard).error());
  Connection& c = **guard;
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  // The lambda keeps early returns inside the transaction and finalizes stmt before finish
  // commits. Deleting an unknown urn succeeds.
  GraphResult<void> work = [&]() -> GraphResult<void> {
    auto stmt = c.prepare("DELETE FROM nodes WHERE urn = ?1");
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = stmt->bind(1, urn.text()); !b) return b;
    auto done = stmt->step();
    if (!done) return err(std::move(done).error());
    return Ok{};
  }();
  return finish(c, std::move(work));
}

}  // namespace tavro::graph
