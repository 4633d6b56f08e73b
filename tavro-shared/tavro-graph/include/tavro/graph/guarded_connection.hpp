#pragma once
// A store handle's one connection behind its mutex. An exception that leaves
// while the connection is held marks it poisoned, as the transaction it was in
// cannot be trusted any more; every later use then fails with StoreUnavailable.
#include <exception>
#include <mutex>
#include <string>

#include "tavro/graph/error.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

class GuardedConnection {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Connection& operator*() const { return owner_->connection_; }
    Connection* operator->() const { return &owner_->connection_; }

   private:
    friend class GuardedConnection;
    explicit Guard(GuardedConnection& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    GuardedConnection* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  GuardedConnection(Connection connection, std::string poisoned_text)
      : connection_(std::move(connection)), poisoned_text_(std::move(poisoned_text)) {}

  // Waits for the mutex; StoreUnavailable with the poisoned text once poisoned.
  GraphResult<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return support::err(GraphError::store_unavailable(poisoned_text_));
    return g;
  }

 private:
  std::mutex mutex_;
  Connection connection_;
  std::string poisoned_text_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tavro::graph
