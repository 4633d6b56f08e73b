/*
 * Opens the core and projection stores and runs writes on the core one as immediate transactions.
 * Both open functions ensure the container first, then let open_database bring the file up to
 * date. write_frame takes the writer lock once and repeats the transaction only after a busy or
 * locked error.
 */
#include "tavro/graph/core_store.hpp"

#include <thread>

namespace tavro::graph {
namespace fs = std::filesystem;
using support::err;
using support::Ok;

GraphResult<CoreStore> CoreStore::open(const Container& container, const StoreOptions& options,
                                       const WritePolicy& policy) {
  if (auto ensured = ensure_container(container); !ensured) return err(std::move(ensured).error());
  fs::path path = core_db_path(container);
  // The lock file itself appears with the first write.
  MigrationLock lock{container.path / "core.oslock"};
  auto conn = open_database(path, CORE_MIGRATIONS, options);
  if (!conn) return err(std::move(conn).error());
  return CoreStore(std::move(path), std::move(lock), std::move(conn).value(), policy);
}

GraphResult<void> CoreStore::write_frame(
    std::chrono::nanoseconds wait, const std::function<GraphResult<void>(Connection&)>& work) {
  // Lock order: the writer lock file first, the connection mutex second.
  auto held = lock_.acquire(wait);
  if (!held) return err(std::move(held).error());
  // Declared outside the loop, so it spans all attempts and the pauses between them, while the
  // connection guard ends with each attempt.
  FileLock file_lock = std::move(held).value();

  // Without this floor, a count of zero would skip the loop and return Ok with nothing written.
  const int attempts = policy_.attempts < 1 ? 1 : policy_.attempts;
  GraphResult<void> outcome = Ok{};
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    {
      auto guard = conn_->lock();
      if (!guard) return err(std::move(guard).error());
      Connection& c = **guard;
      // Asks for SQLite's write lock up front, so that a conflict shows before any work is done.
      outcome = c.exec("BEGIN IMMEDIATE");
      if (outcome) {
        try {
          // May run again after a rollback, so effects outside the transaction must bear
          // repeating.
          outcome = work(c);
        } catch (...) {
          (void)c.exec("ROLLBACK");
          throw;  // the guard marks the connection poisoned on the way out
        }
        if (outcome) {
          outcome = c.exec("COMMIT");
          if (outcome) return Ok{};
        }
        // SQLite ends the transaction itself on some errors, whereas a busy COMMIT leaves it open.
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
      }
    }
    if (!outcome.error().busy_or_locked()) return outcome;
    if (attempt < attempts) std::this_thread::sleep_for(policy_.pause);
  }
  return outcome;
}

GraphResult<ProjectionStore> ProjectionStore::open(const Container& container, SuiteApp app,
                                                   const StoreOptions& options) {
  if (auto ensured = ensure_container(container); !ensured) return err(std::move(ensured).error());
  fs::path path = projection_db_path(container, app);
  auto conn = open_database(path, PROJECTION_MIGRATIONS, options);
  if (!conn) return err(std::move(conn).error());
  return ProjectionStore(container, std::move(path), std::move(conn).value(), app);
}

}  // namespace tavro::graph
