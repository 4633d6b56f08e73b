#pragma once
// A frame sink that lets frames through at a set rate: time earns tokens,
// each forwarded frame costs one, and a frame that finds none is dropped at
// once rather than queued (a late frame is worth less than the next one).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qev/rtc/video.hpp"

namespace qev::engine {

// A frame with its capture time (nanoseconds of the producer's clock).
struct TimedFrame {
  std::int64_t capture_ns = 0;
  rtc::CameraFrame frame;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // May be called from any thread; the sink owns the frame afterwards.
  virtual void deliver(TimedFrame frame) = 0;
};

// The token rule alone, for callers that hold their own lock: time earns
// `rate` tokens a second (at most two are kept), a frame that passes costs one.
class TokenPacer {
 public:
  TokenPacer(double rate, double start_balance) : rate_(rate), balance_(start_balance) {}
  // Whether a frame captured at `t` (nanoseconds) passes.
  bool offer(std::int64_t t);
  void set_rate(double rate) { rate_ = rate; }
  double rate() const { return rate_; }

 private:
  std::optional<std::int64_t> last_ns_;
  double rate_;
  double balance_;
};

// The local video track's pacing.
inline constexpr double kLocalVideoRate = 20.0;
inline constexpr double kLocalVideoStartBalance = 1.0;

class PacedFrameSink final : public FrameSink {
 public:
  // `rate` frames per second (0 or less forwards nothing).
  PacedFrameSink(std::shared_ptr<FrameSink> downstream, double rate, double start_balance);

  void deliver(TimedFrame frame) override;

  std::uint64_t forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<FrameSink> downstream_;
  std::mutex mu_;
  TokenPacer pacer_;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// Hands frames to a camera source of the media stack.
std::shared_ptr<FrameSink> camera_source_sink(std::shared_ptr<rtc::RtcCameraSource> source);

}  // namespace qev::engine
