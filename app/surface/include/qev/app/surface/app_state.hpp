#pragma once
// The application state: the one snapshot behind a lock. Every change is an
// update function; readers get copies.
#include <functional>
#include <mutex>

#include "qev/app/surface/snapshot.hpp"

namespace qev::app::state {

class AppState {
 public:
  explicit AppState(AppSnapshot first) : snapshot_(std::move(first)) {}

  // Applies `change` to a working copy and swaps it in only when the change
  // returns normally: a change that throws leaves the state as it was (the
  // exception reaches the caller, nothing is emitted). Raises the revision by
  // one, holding it at the largest value, and returns a copy of the result.
  // `change` must not call back into this state (the lock is not re-entrant).
  AppSnapshot update(const std::function<void(AppSnapshot&)>& change);

  // A copy of the current snapshot.
  AppSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  AppSnapshot snapshot_;
};

}  // namespace qev::app::state
