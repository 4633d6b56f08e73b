#pragma once
// The sink list of a feed is copied under the feed's lock and its sinks are
// called after the lock is released, so a sink may add, remove or count sinks
// from its call. Each listed sink carries a SinkCalls record: removal marks it
// and waits for its calls still running on other threads, so a sink is never
// called after its removal returned; a sink removing itself from its own call
// does not wait for itself.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc_bridge::impl {

struct SinkCalls {
  std::mutex mu;  // a leaf
  std::condition_variable idle;
  int active = 0;        // guarded by mu
  bool removed = false;  // guarded by mu
};

// One call of a sink, counted while it runs; false when the sink was removed.
class SinkCall {
 public:
  explicit SinkCall(SinkCalls& calls);
  ~SinkCall();
  SinkCall(const SinkCall&) = delete;
  SinkCall& operator=(const SinkCall&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  SinkCalls& calls_;
  bool entered_ = false;
};

// Marks the sink removed and waits until only this thread's own calls of it run.
void finish_removal(SinkCalls& calls);

// Calls `fn(entry)` for each entry whose sink was not removed meanwhile.
// Entries have a `std::shared_ptr<SinkCalls> calls`; no feed lock is held.
template <class Entry, class Fn>
void call_sinks(const std::vector<Entry>& entries, Fn&& fn) {
  for (const auto& e : entries) {
    SinkCall call(*e.calls);
    if (call) fn(e);
  }
}

// Takes every entry of `sink` off `list` (under `mu`), then waits for their calls.
template <class Entry, class Sink>
void remove_sink_and_wait(std::mutex& mu, std::vector<Entry>& list, const Sink* sink) {
  std::vector<std::shared_ptr<SinkCalls>> removed;
  {
    std::lock_guard lock(mu);
    for (const auto& e : list)
      if (e.sink == sink) removed.push_back(e.calls);
    std::erase_if(list, [sink](const Entry& e) { return e.sink == sink; });
  }
  for (const auto& calls : removed) finish_removal(*calls);
}

}  // namespace rtc_bridge::impl
