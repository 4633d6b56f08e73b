// Token pacing of video frames. The balance is capped at two tokens, so at
// most two frames pass back to back after a pause; the pass threshold sits
// just under one token so that rounding of two earned halves cannot drop a
// frame that is due.
#include "qev/engine/paced_sink.hpp"

#include <algorithm>

namespace qev::engine {

namespace {

constexpr double kMaxBalance = 2.0;
constexpr double kPassThreshold = 0.999999;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

class CameraSourceSink final : public FrameSink {
 public:
  explicit CameraSourceSink(std::shared_ptr<rtc::RtcCameraSource> source)
      : source_(std::move(source)) {}
  void deliver(TimedFrame frame) override { source_->push(std::move(frame.frame)); }

 private:
  std::shared_ptr<rtc::RtcCameraSource> source_;
};

}  // namespace

bool TokenPacer::offer(std::int64_t t) {
  if (last_ns_) {
    if (t < *last_ns_) {
      // The producer's clock went back: start again as if fresh.
      balance_ = 1.0;
    } else {
      // Unsigned: the span between two int64 values always fits.
      const auto span = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(*last_ns_);
      const double seconds = static_cast<double>(span / kNanosPerSecond) +
                             static_cast<double>(span % kNanosPerSecond) / 1e9;
      balance_ = std::min(balance_ + seconds * rate_, kMaxBalance);
    }
  }
  last_ns_ = t;
  if (rate_ > 0 && balance_ >= kPassThreshold) {
    balance_ -= 1.0;
    return true;
  }
  return false;
}

PacedFrameSink::PacedFrameSink(std::shared_ptr<FrameSink> downstream, double rate,
                               double start_balance)
    : downstream_(std::move(downstream)), pacer_(rate, start_balance) {}

void PacedFrameSink::deliver(TimedFrame frame) {
  bool pass = false;
  {
    std::lock_guard lock(mu_);
    pass = pacer_.offer(frame.capture_ns);
  }
  if (pass) {
    forwarded_.fetch_add(1, std::memory_order_relaxed);
    if (downstream_) downstream_->deliver(std::move(frame));
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<FrameSink> camera_source_sink(std::shared_ptr<rtc::RtcCameraSource> source) {
  return std::make_shared<CameraSourceSink>(std::move(source));
}

}  // namespace qev::engine
