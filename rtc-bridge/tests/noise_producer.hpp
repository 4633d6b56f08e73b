#pragma once
// Frames that an encoder can fit into little but fills any bitrate with
// (a detailed moving texture with fresh noise), paced at a frame rate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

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
      auto next_random = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
      };
      // A texture twice as wide as the frame, scrolled 3 pixels a frame, with
      // a little fresh noise in the middle quarter: cheap at a coarse
      // quantizer, and more detail (more bits) at every finer one.
      const int texture_width = 2 * width_;
      std::vector<std::uint8_t> texture(static_cast<std::size_t>(texture_width) * height_);
      // Flat 16x16 blocks of random grey: a keyframe stays small.
      std::vector<std::uint8_t> blocks(static_cast<std::size_t>(texture_width / 16 + 1) *
                                       (height_ / 16 + 1));
      for (auto& v : blocks) v = static_cast<std::uint8_t>(48 + (next_random() & 0x9f));
      for (int y = 0; y < height_; ++y)
        for (int x = 0; x < texture_width; ++x)
          texture[static_cast<std::size_t>(y) * texture_width + x] =
              blocks[static_cast<std::size_t>(y / 16) * (texture_width / 16 + 1) + x / 16];
      const auto period = std::chrono::microseconds(1'000'000 / fps_);
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stop_.load(); ++n) {
        auto b = new_i420_buffer(width_, height_, width_, (width_ + 1) / 2, (width_ + 1) / 2);
        const int shift = (3 * n) % texture_width;
        for (int y = 0; y < height_; ++y) {
          std::uint8_t* row = b->data_y() + y * b->stride_y();
          const std::uint8_t* from = texture.data() + static_cast<std::size_t>(y) * texture_width;
          const bool noisy_row = y >= height_ / 4 && y < 3 * height_ / 4;
          for (int x = 0; x < width_; x += 8) {
            const auto r = noisy_row && x >= width_ / 4 && x < 3 * width_ / 4 ? next_random() : 0;
            for (int k = 0; k < 8 && x + k < width_; ++k)
              row[x + k] = static_cast<std::uint8_t>(from[(x + k + shift) % texture_width] +
                                                     ((r >> (8 * k)) & 0x03));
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
