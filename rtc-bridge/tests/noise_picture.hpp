#pragma once
// A moving, detailed picture that an encoder can fit into little but that
// fills any bitrate: a texture of flat 16x16 blocks of random grey, twice as
// wide as the frame, scrolled 3 pixels a frame, with a little fresh noise in
// the middle quarter. Cheap at a coarse quantizer, and more detail (more
// bits) at every finer one. Only the luma plane moves; chroma stays grey.
#include <cstdint>
#include <vector>

namespace rtc_bridge::test {

class NoisePicture {
 public:
  NoisePicture(int width, int height)
      : width_(width),
        height_(height),
        texture_width_(2 * width),
        texture_(static_cast<std::size_t>(texture_width_) * height) {
    std::vector<std::uint8_t> blocks(static_cast<std::size_t>(texture_width_ / 16 + 1) *
                                     (height_ / 16 + 1));
    for (auto& v : blocks) v = static_cast<std::uint8_t>(48 + (next_random() & 0x9f));
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < texture_width_; ++x)
        texture_[static_cast<std::size_t>(y) * texture_width_ + x] =
            blocks[static_cast<std::size_t>(y / 16) * (texture_width_ / 16 + 1) + x / 16];
  }

  // Frame `n`'s luma into rows of `stride` bytes.
  void luma(int n, std::uint8_t* out, int stride) {
    const int shift = (3 * n) % texture_width_;
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = out + static_cast<std::ptrdiff_t>(y) * stride;
      const std::uint8_t* from = texture_.data() + static_cast<std::size_t>(y) * texture_width_;
      const bool noisy_row = y >= height_ / 4 && y < 3 * height_ / 4;
      for (int x = 0; x < width_; x += 8) {
        const auto r = noisy_row && x >= width_ / 4 && x < 3 * width_ / 4 ? next_random() : 0;
        for (int k = 0; k < 8 && x + k < width_; ++k)
          row[x + k] = static_cast<std::uint8_t>(from[(x + k + shift) % texture_width_] +
                                                 ((r >> (8 * k)) & 0x03));
      }
    }
  }

  // Frame `n` as I420 with tight planes (width x height, then two quarter planes).
  std::vector<std::uint8_t> i420(int n) {
    const std::size_t luma_size = static_cast<std::size_t>(width_) * height_;
    const std::size_t chroma_size =
        static_cast<std::size_t>((width_ + 1) / 2) * static_cast<std::size_t>((height_ + 1) / 2);
    std::vector<std::uint8_t> out(luma_size + 2 * chroma_size, 128);
    luma(n, out.data(), width_);
    return out;
  }

 private:
  std::uint64_t next_random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  int width_, height_, texture_width_;
  std::vector<std::uint8_t> texture_;
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace rtc_bridge::test
