#pragma once
// Handles of the suite stores: the shared core store and one application's
// projection store. Each handle owns one connection behind its own mutex;
// writers of the core store are serialised across handles and processes by
// the writer lock file core.oslock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tavro/graph/container.hpp"
#include "tavro/graph/db.hpp"
#include "tavro/graph/guarded_connection.hpp"
#include "tavro/graph/migration_lock.hpp"
#include "tavro/graph/node.hpp"

namespace tavro::graph {

namespace impl {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<GraphResult<T>> {
  using type = T;
};
}  // namespace impl

struct WritePolicy {
  int attempts = 5;                     // while SQLite reports busy or locked
  std::chrono::milliseconds pause{50};  // between such attempts
};

inline constexpr std::chrono::seconds kCoreWriteWait{10};

class CoreStore {
 public:
  static GraphResult<CoreStore> open(const Container& container, const StoreOptions& options = {},
                                     const WritePolicy& policy = {});

  const std::filesystem::path& path() const { return path_; }
  const MigrationLock& lock() const { return lock_; }
  GraphResult<GuardedConnection::Guard> connection() { return conn_->lock(); }

  // Appends one row to the event log under the writer lock (10 s wait) and
  // gives its seq. The payload is stored as given; `ts` is the time `now`
  // (taken once, before the lock is asked for).
  GraphResult<std::int64_t> append_event(std::string_view type, const Urn& urn,
                                         std::string_view payload_json, SuiteApp app);
  GraphResult<std::int64_t> append_event_at(Instant now, std::string_view type, const Urn& urn,
                                            std::string_view payload_json, SuiteApp app);

  // Runs `work` inside one "BEGIN IMMEDIATE" transaction under the writer lock
  // (acquired within `wait`). Busy or locked attempts are retried, so the work
  // may run more than once and must have no effects outside the transaction.
  // `work` is called with a Connection& and returns GraphResult<T>.
  template <class Work>
  auto write(std::chrono::nanoseconds wait, Work&& work)
      -> std::invoke_result_t<Work&, Connection&> {
    using R = std::invoke_result_t<Work&, Connection&>;
    using T = typename impl::ResultValue<R>::type;
    if constexpr (std::is_void_v<T>) {
      return write_frame(wait, [&](Connection& c) { return work(c); });
    } else {
      std::optional<T> value;
      auto done = write_frame(wait, [&](Connection& c) -> GraphResult<void> {
        auto r = work(c);
        if (!r) return support::err(std::move(r).error());
        value = std::move(r).value();
        return support::Ok{};
      });
      if (!done) return support::err(std::move(done).error());
      return std::move(*value);
    }
  }

 private:
  CoreStore(std::filesystem::path path, MigrationLock lock, Connection conn, WritePolicy policy)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        conn_(std::make_unique<GuardedConnection>(std::move(conn), "core connection poisoned")),
        policy_(policy) {}
  GraphResult<void> write_frame(std::chrono::nanoseconds wait,
                                const std::function<GraphResult<void>(Connection&)>& work);

  std::filesystem::path path_;
  MigrationLock lock_;
  std::unique_ptr<GuardedConnection> conn_;
  WritePolicy policy_;
};

class ProjectionStore {
 public:
  static GraphResult<ProjectionStore> open(const Container& container, SuiteApp app,
                                           const StoreOptions& options = {});

  const Container& container() const { return container_; }
  const std::filesystem::path& path() const { return path_; }
  SuiteApp app() const { return app_; }
  GraphResult<GuardedConnection::Guard> connection() { return conn_->lock(); }

  // Writes one node under the catalog lock file after the catalog check, in
  // one transaction; one attempt, no retry.
  GraphResult<void> write_node(const Node& node,
                               std::chrono::nanoseconds lock_wait = std::chrono::seconds(10));
  // Deletes the node of the URN; no lock file, no catalog check. A URN
  // without a node is no error.
  GraphResult<void> remove_node(const Urn& urn);
  // The insert-or-update of one node inside an open transaction.
  static GraphResult<void> upsert_node(Connection& c, const Node& node);

 private:
  ProjectionStore(Container container, std::filesystem::path path, Connection conn, SuiteApp app)
      : container_(std::move(container)),
        path_(std::move(path)),
        conn_(
            std::make_unique<GuardedConnection>(std::move(conn), "projection connection poisoned")),
        app_(app) {}

  Container container_;
  std::filesystem::path path_;
  std::unique_ptr<GuardedConnection> conn_;
  SuiteApp app_;
  // The prepared upsert, used only under the connection's mutex.
  std::unique_ptr<Statement> upsert_;
};

std::filesystem::path catalog_lock_path(const Container& container);

}  // namespace tavro::graph
