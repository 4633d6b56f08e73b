/*
 * Holds the application's snapshot behind a mutex: `update` edits a copy, gives it the next
 * revision and stores it, and readers get copies.
 */
#include "qev/app/surface/app_state.hpp"

#include <limits>

namespace qev::app::state {

AppSnapshot AppState::update(const std::function<void(AppSnapshot&)>& change) {
  // Held while `change` runs, so `change` must not call back into this object.
  std::lock_guard lock(mutex_);
  AppSnapshot working = snapshot_;
  change(working);
  working.revision = snapshot_.revision == std::numeric_limits<std::uint64_t>::max()
                         ? snapshot_.revision
                         : snapshot_.revision + 1;
  snapshot_ = std::move(working);
  return snapshot_;
}

AppSnapshot AppState::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace qev::app::state
