/*
 * Splits a fake capture source in two: SourceScript holds the state, and ScriptedSource is the
 * object handed to the code under test. Both sides share the script, so a test can still read the
 * calls and the destroyed flag after the source is gone. The source's changes are made under the
 * script's mutex and followed by a notify, which is what wait() relies on.
 */
#pragma once
// A capture source the tests drive by hand: it records its calls, answers
// with prepared codes and hands out the sink it was given.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qev/media/worker_microphone.hpp"

namespace qev::media::test {

struct SourceScript {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::deque<std::uint8_t> stop_codes;  // 255 once these are used up
  std::uint8_t set_device_code = capture_code::kOk;
  std::uint8_t start_code = capture_code::kOk;
  bool hold_first_stop = false;  // the first stop waits until `release_stop`
  bool released = false;
  bool destroyed = false;
  SampleSink sink;

  void release_stop() {
    std::lock_guard lock(mu);
    hold_first_stop = false;
    cv.notify_all();
  }
  void push(std::span<const float> samples, double rate) {
    SampleSink s;
    {
      std::lock_guard lock(mu);
      // Copied under the lock but called outside it: the copy keeps the sink alive if stop()
      // resets it meanwhile, and the callback does not run with mu held.
      s = sink;
    }
    if (s) (*s)(samples, rate);
  }
  // The predicate runs with mu held, so it must read the fields directly; calling push() or
  // release_stop() from it would lock the same mutex twice. False means ten seconds passed.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

class ScriptedSource final : public CaptureSource {
 public:
  explicit ScriptedSource(std::shared_ptr<SourceScript> script) : s_(std::move(script)) {}
  ~ScriptedSource() override {
    std::lock_guard lock(s_->mu);
    s_->destroyed = true;
    s_->cv.notify_all();
  }
  std::uint8_t set_device(std::optional<std::string> id) override {
    return record("set_device " + id.value_or("default"), s_->set_device_code);
  }
  std::uint8_t start(SampleSink sink) override {
    {
      std::lock_guard lock(s_->mu);
      // Stored before "start" is recorded, so whoever waits for that call finds the sink in place.
      // After a failed start push() does nothing.
      if (s_->start_code == capture_code::kOk) s_->sink = std::move(sink);
    }
    return record("start", s_->start_code);
  }
  std::uint8_t stop() override {
    std::unique_lock lock(s_->mu);
    // Waiting gives up mu, so a test can inspect the script while the stop is held. The call is
    // recorded only once it gets through.
    s_->cv.wait(lock, [&] { return !s_->hold_first_stop; });
    s_->sink.reset();
    std::uint8_t code = capture_code::kOk;
    if (!s_->stop_codes.empty()) {
      code = s_->stop_codes.front();
      s_->stop_codes.pop_front();
    }
    s_->calls.push_back("stop");
    s_->cv.notify_all();
    return code;
  }

 private:
  std::uint8_t record(std::string call, std::uint8_t code) {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(std::move(call));
    s_->cv.notify_all();
    return code;
  }
  std::shared_ptr<SourceScript> s_;
};

inline std::unique_ptr<CaptureSource> scripted(const std::shared_ptr<SourceScript>& script) {
  return std::make_unique<ScriptedSource>(script);
}

}  // namespace qev::media::test
