#include "media/sink_calls.hpp"

#include <algorithm>

namespace rtc_bridge::impl {
namespace {

// The sink calls this thread is inside, so a sink removing itself does not wait for itself.
thread_local std::vector<const SinkCalls*> t_in_calls;

}  // namespace

SinkCall::SinkCall(SinkCalls& calls) : calls_(calls) {
  {
    std::lock_guard lock(calls_.mu);
    if (calls_.removed) return;
    ++calls_.active;
  }
  entered_ = true;
  t_in_calls.push_back(&calls_);
}

SinkCall::~SinkCall() {
  if (!entered_) return;
  t_in_calls.pop_back();
  std::lock_guard lock(calls_.mu);
  --calls_.active;
  calls_.idle.notify_all();
}

void finish_removal(SinkCalls& calls) {
  std::unique_lock lock(calls.mu);
  calls.removed = true;
  const auto own = static_cast<int>(std::ranges::count(t_in_calls, &calls));
  calls.idle.wait(lock, [&] { return calls.active <= own; });
}

}  // namespace rtc_bridge::impl
