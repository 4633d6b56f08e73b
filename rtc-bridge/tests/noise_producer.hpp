/*
 * One thread draws each picture into a new I420 buffer, hands it to the source and sleeps until
 * the next is due, while the owner stops it and reads its count through atomics.
 */
#pragma once
// Frames of a NoisePicture, paced at a frame rate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "noise_picture.hpp"
#include "rtc_bridge/video.hpp"

namespace rtc_bridge::test {

class NoiseProducer {
 public:
  NoiseProducer(std::shared_ptr<VideoTrackSource> source, int width, int height, int fps = 30)
      : source_(std::move(source)), width_(width), height_(height), fps_(fps) {}
  ~NoiseProducer() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      NoisePicture picture(width_, height_);
      const auto period = std::chrono::microseconds(1'000'000 / fps_);
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stop_.load(); ++n) {
        auto b = new_i420_buffer(width_, height_, width_, (width_ + 1) / 2, (width_ + 1) / 2);
        picture.luma(n, b->data_y(), b->stride_y());
        std::fill(b->data_u(), b->data_u() + b->stride_u() * ((height_ + 1) / 2), 128);
        std::fill(b->data_v(), b->data_v() + b->stride_v() * ((height_ + 1) / 2), 128);
        // Taken from `n`, so rounding doesn't add up: at 30 fps frame 30 is stamped 1000000, while
        // 30 periods of 33333 make 999990.
        source_->on_captured_frame(VideoFrame(b->data(), n * 1'000'000LL / fps_, 0));
        frames_.fetch_add(1);
        // Counted from the last due time, not from now, so a late frame doesn't delay those after
        // it.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    // Not joinable before `start` or after an earlier `stop`, so the destructor can always call
    // this.
    if (thread_.joinable()) thread_.join();
  }
  int frames() const { return frames_.load(); }

 private:
  std::shared_ptr<VideoTrackSource> source_;
  int width_, height_, fps_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

}  // namespace rtc_bridge::test
