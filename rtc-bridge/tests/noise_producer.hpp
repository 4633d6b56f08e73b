#pragma once
// Frames that resist compression (fresh noise over a gradient each frame), so
// an encoder fills whatever bitrate it is given, paced at a frame rate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "rtc_bridge/video.hpp"

namespace rtc_bridge::test {

class NoiseProducer {
 public:
  NoiseProducer(std::shared_ptr<VideoTrackSource> source, int width, int height, int fps = 30)
      : source_(std::move(source)), width_(width), height_(height), fps_(fps) {}
  ~NoiseProducer() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      std::uint64_t state = 0x9e3779b97f4a7c15ull;
      const auto period = std::chrono::microseconds(1'000'000 / fps_);
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stop_.load(); ++n) {
        auto b = new_i420_buffer(width_, height_, width_, (width_ + 1) / 2, (width_ + 1) / 2);
        for (int y = 0; y < height_; ++y) {
          std::uint8_t* row = b->data_y() + y * b->stride_y();
          for (int x = 0; x < width_; x += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (int k = 0; k < 8 && x + k < width_; ++k)
              row[x + k] =
                  static_cast<std::uint8_t>(40 + (x + y) / 16 + ((state >> (8 * k)) & 0x3f));
          }
        }
        std::fill(b->data_u(), b->data_u() + b->stride_u() * ((height_ + 1) / 2), 128);
        std::fill(b->data_v(), b->data_v() + b->stride_v() * ((height_ + 1) / 2), 128);
        source_->on_captured_frame(VideoFrame(b->data(), n * 1'000'000LL / fps_, 0));
        frames_.fetch_add(1);
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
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
