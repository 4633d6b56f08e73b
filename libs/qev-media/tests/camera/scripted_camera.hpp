#pragma once
// A camera driver that replays scripted devices and samples, and a clock the
// test moves by hand (reads that find nothing move it by their limit, so a
// wait for frames never sleeps).
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qev/media/camera_backend.hpp"
#include "sample_handling.hpp"

namespace qev::media::testing {

struct ManualClock final : MonotonicClock {
  std::atomic<std::uint64_t> t{1'000'000'000};
  std::uint64_t now() const override { return t.load(); }
  void advance(std::uint64_t ns) { t += ns; }
};

struct ScriptedSample {
  impl::SampleState state = impl::SampleState::Good;
  std::string failure;
  std::vector<std::uint8_t> bytes;
  std::uint64_t after_ns = 33'000'000;  // clock advance before it arrives
  std::optional<FrameLayout> layout;    // the device switched to this format
};

// Shared between the test and the driver (which lives on the worker thread).
struct CameraScript {
  std::mutex mu;
  std::vector<CameraDevice> devices;
  std::optional<CameraError> list_error;
  bool list_throws = false;  // a fault inside the worker
  std::optional<CameraError> open_error;
  FrameLayout layout{4, 2, 0, CameraFormat::Grey};
  std::deque<ScriptedSample> samples;
  bool endless = false;  // after the script, grey frames forever, without moving the clock
  std::vector<CameraRequest> opened;
  int open_streams = 0;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void push_frames(int n, std::uint64_t every = 33'000'000) {
    std::lock_guard lock(mu);
    for (int i = 0; i < n; ++i)
      samples.push_back({impl::SampleState::Good, {}, std::vector<std::uint8_t>(8, 80), every, {}});
  }
};

class ScriptedStream final : public CameraStream {
 public:
  explicit ScriptedStream(std::shared_ptr<CameraScript> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    layout_ = s_->layout;
    ++s_->open_streams;
  }
  ~ScriptedStream() override {
    std::lock_guard lock(s_->mu);
    --s_->open_streams;
  }
  FrameLayout layout() const override { return layout_; }
  std::optional<impl::SampleMessage> read(std::chrono::milliseconds limit) override {
    std::unique_lock lock(s_->mu);
    if (s_->samples.empty() && s_->endless) {
      s_->samples.push_back({impl::SampleState::Good, {}, std::vector<std::uint8_t>(8, 80), 0, {}});
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a camera, not a busy loop
      lock.lock();
    }
    if (s_->samples.empty()) {
      lock.unlock();
      s_->clock->advance(std::uint64_t(limit.count()) * 1'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::nullopt;
    }
    current_ = std::move(s_->samples.front());
    s_->samples.pop_front();
    lock.unlock();
    s_->clock->advance(current_.after_ns);
    impl::SampleMessage m;
    m.state = current_.state;
    m.failure = current_.failure;
    m.data = std::span<const std::uint8_t>(current_.bytes);
    m.new_layout = current_.layout;
    return m;
  }

 private:
  std::shared_ptr<CameraScript> s_;
  FrameLayout layout_;
  ScriptedSample current_;
};

class ScriptedDriver final : public CameraDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<CameraScript> s, bool real = true)
      : s_(std::move(s)), real_(real) {}
  bool real() const override { return real_; }
  tavro::support::Result<std::vector<CameraDevice>, CameraError> enumerate() override {
    std::lock_guard lock(s_->mu);
    if (s_->list_throws) throw std::runtime_error("scripted fault");
    if (s_->list_error) return tavro::support::err(*s_->list_error);
    return s_->devices;
  }
  tavro::support::Result<std::unique_ptr<CameraStream>, CameraError> open(
      const CameraDevice&, const CameraRequest& r) override {
    {
      std::lock_guard lock(s_->mu);
      s_->opened.push_back(r);
      if (s_->open_error) return tavro::support::err(*s_->open_error);
    }
    return std::unique_ptr<CameraStream>(std::make_unique<ScriptedStream>(s_));
  }

 private:
  std::shared_ptr<CameraScript> s_;
  bool real_;
};

}  // namespace qev::media::testing
