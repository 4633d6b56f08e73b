/*
 * Shared helpers for the hub tests: a clock that moves only when told to, a plain picture, and a
 * subscription request with usual defaults.
 */
#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include "qev/media/frame_hub.hpp"

namespace qev::media::testing {

// The camera's picture, the role most tests subscribe to.
inline const FrameRole kCam{FrameKind::Camera, std::nullopt};

class ManualClock final : public MonotonicClock {
 public:
  // Time is in nanoseconds. Starting at one second leaves room to subtract from now() without
  // wrapping below zero.
  explicit ManualClock(std::uint64_t start = 1'000'000'000) : now_(start) {}
  std::uint64_t now() const override { return now_.load(); }
  void advance_ms(std::uint64_t ms) { now_ += ms * 1'000'000; }

 private:
  // Atomic because some tests advance the clock on several threads while the hub reads it.
  std::atomic<std::uint64_t> now_;
};

// Fills all four bytes of a pixel with v, alpha included.
inline FrameImage grey_bgra(std::uint32_t w, std::uint32_t h, std::uint64_t at,
                            std::uint8_t v = 128) {
  return FrameImage::make(w, h, PixelLayout::Bgra, 4 * w, at,
                          std::vector<std::uint8_t>(std::size_t{w} * h * 4, v))
      .value();
}

inline SubscriptionRequest request(std::string owner, FrameRole role, std::uint32_t w = 64,
                                   std::uint32_t h = 48, std::uint32_t fps = 30) {
  return SubscriptionRequest{std::move(owner), std::move(role), w, h, fps};
}

}  // namespace qev::media::testing
