#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "qev/log/log.hpp"

namespace qev::log {
class Capture;
class Filter;
namespace impl {

// The global subscriber and filter are set once and never freed, so readers
// need no lock; captures are guarded by `mu`.
struct DispatchState {
  std::mutex mu;
  std::atomic<Subscriber*> global_subscriber{nullptr};
  std::atomic<const Filter*> global_filter{nullptr};
  std::vector<Capture*> captures;
  std::atomic<int> capture_count{0};
};

DispatchState& state();
void recompute_mask_locked(DispatchState& s);
bool in_dispatch() noexcept;

}  // namespace impl
}  // namespace qev::log
