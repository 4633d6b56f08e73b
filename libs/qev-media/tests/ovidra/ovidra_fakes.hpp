#pragma once
// A clock the test moves by hand, and a block-wise stand-in for the sound
// analysis: a block is voiced when its RMS is at least 0.001.
#include <atomic>
#include <cmath>
#include <optional>

#include "qev/media/ovidra_capture.hpp"

namespace qev::media::test {

class ManualClock final : public MonotonicClock {
 public:
  std::uint64_t now() const override { return ns.load(); }
  void advance(std::chrono::nanoseconds d) { ns += static_cast<std::uint64_t>(d.count()); }
  std::atomic<std::uint64_t> ns{1'000};
};

struct AnalyzerLog {
  std::atomic<int> resets{0};
};

class BlockAnalyzer final : public OvidraAnalyzer {
 public:
  explicit BlockAnalyzer(std::shared_ptr<AnalyzerLog> log = std::make_shared<AnalyzerLog>()) : log_(std::move(log)) {}
  Push push(std::span<const float> samples, double rate) override {
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return reset(), Push::RefusedRate;
    double sum = 0.0;
    for (float s : samples) {
      if (!std::isfinite(s)) return reset(), Push::RefusedSample;
      sum += double(s) * s;
    }
    const double d = double(samples.size()) / rate;
    total_ += d;
    if (!samples.empty() && std::sqrt(sum / double(samples.size())) >= 0.001) {
      voiced_ = std::min(voiced_ + d, 5.02);
      silence_ = 0.0;
    } else {
      silence_ += d;
    }
    return Push::Accepted;
  }
  double voiced_seconds() const override { return voiced_; }
  double total_seconds() const override { return total_; }
  double silence_run() const override { return silence_; }
  std::optional<std::array<std::uint8_t, 5>> signature_bytes() const override {
    if (voiced_ <= 0.0) return std::nullopt;
    return std::array<std::uint8_t, 5>{1, 2, 3, 4, static_cast<std::uint8_t>(std::lround(voiced_ / 5.02 * 255))};
  }
  void reset() override {
    ++log_->resets;
    voiced_ = total_ = silence_ = 0.0;
  }

 private:
  std::shared_ptr<AnalyzerLog> log_;
  double voiced_ = 0.0, total_ = 0.0, silence_ = 0.0;
};

}  // namespace qev::media::test
