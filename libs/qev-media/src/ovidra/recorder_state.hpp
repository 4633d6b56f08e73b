#pragma once
// What the recorder's worker thread, its sink on the capture thread and its
// handle share: the control bytes and the recorder input under one lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qev/media/ovidra_capture.hpp"

namespace qev::media::impl {

struct RecorderState {
  RecorderState(std::shared_ptr<MonotonicClock> c, std::unique_ptr<OvidraAnalyzer> a)
      : clock(std::move(c)), analyzer(std::move(a)) {}

  // Control: 0 source not started, 1 running, 2 stop asked before it ran, 3 while it ran.
  std::atomic<std::uint8_t> stop_state{0};
  std::atomic<bool> finished{false};
  std::mutex result_mu;
  std::uint8_t result = 254;
  std::mutex end_mu;
  std::condition_variable end_cv;

  const std::shared_ptr<MonotonicClock> clock;
  std::mutex mu;  // over the fields below
  std::condition_variable changed;
  std::unique_ptr<OvidraAnalyzer> analyzer;
  std::optional<std::uint64_t> deadline;
  std::optional<double> progress;
  std::optional<OvidraPhase> outcome;
  std::uint32_t change_counter = 0;

  bool stop_requested() const { return stop_state.load() > 1; }
  void raise_stop() {
    std::uint8_t s = stop_state.load();
    while (s <= 1 && !stop_state.compare_exchange_weak(s, static_cast<std::uint8_t>(s + 2))) {
    }
    std::lock_guard lock(mu);
    changed.notify_all();
  }
  // With `mu` held: the outcome at the end of the window.
  OvidraPhase decide_at_deadline() const;
  // With `mu` held: stores the outcome and empties the analyzer.
  void store_outcome(OvidraPhase phase);
};

// The sink: one mono block from the capture thread.
void recorder_push(RecorderState& s, std::span<const float> samples, double rate);

}  // namespace qev::media::impl
