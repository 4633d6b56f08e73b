#pragma once
// Moving, detailed pictures for the figures of video sent at a link's rate,
// so that no single picture hides a loss: the noise texture, a bar moving
// over a moving colour gradient, a test pattern with scrolling text, and a
// camera-like scene (a textured background panning slowly, a shaded head
// moving in front of it, sensor noise on every pixel). Each fills I420
// planes of any strides, frame by frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/noise_picture.hpp"

namespace rtc_bridge::test {

enum class Picture { Noise = 0, BarOverGradient = 1, TestPattern = 2, Scene = 3 };
inline constexpr Picture kPictures[] = {Picture::Noise, Picture::BarOverGradient,
                                        Picture::TestPattern, Picture::Scene};

inline std::string_view picture_name(Picture p) {
  switch (p) {
    case Picture::Noise:
      return "noise";
    case Picture::BarOverGradient:
      return "bar over gradient";
    case Picture::TestPattern:
      return "test pattern with text";
    case Picture::Scene:
      return "camera scene";
  }
  return "?";
}

class MovingPicture {
 public:
  MovingPicture(Picture picture, int width, int height)
      : picture_(picture), width_(width), height_(height) {
    if (picture == Picture::Noise) noise_.emplace(width, height);
    if (picture == Picture::Scene) make_scene_texture();
  }

  // Frame `n` into the planes (chroma planes of half the size, rounded up).
  void fill(int n, std::uint8_t* y, int sy, std::uint8_t* u, int su, std::uint8_t* v, int sv) {
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    switch (picture_) {
      case Picture::Noise:
        noise_->luma(n, y, sy);
        for (int r = 0; r < ch; ++r) {
          std::fill_n(u + static_cast<std::ptrdiff_t>(r) * su, cw, 128);
          std::fill_n(v + static_cast<std::ptrdiff_t>(r) * sv, cw, 128);
        }
        return;
      case Picture::BarOverGradient:
        return bar_over_gradient(n, y, sy, u, su, v, sv);
      case Picture::TestPattern:
        return test_pattern(n, y, sy, u, su, v, sv);
      case Picture::Scene:
        return scene(n, y, sy, u, su, v, sv);
    }
  }

  // Frame `n` as I420 with tight planes.
  std::vector<std::uint8_t> i420(int n) {
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    const std::size_t chroma = static_cast<std::size_t>(cw) * ch;
    std::vector<std::uint8_t> out(luma + 2 * chroma);
    fill(n, out.data(), width_, out.data() + luma, cw, out.data() + luma + chroma, cw);
    return out;
  }

 private:
  static std::uint8_t clamp8(int x) { return static_cast<std::uint8_t>(std::clamp(x, 0, 255)); }

  std::uint64_t next_random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // A diagonal luma ramp and a hue sweep, both drifting, with a bright bar
  // of a tenth of the width crossing it 6 pixels a frame.
  void bar_over_gradient(int n, std::uint8_t* y, int sy, std::uint8_t* u, int su, std::uint8_t* v,
                         int sv) {
    const int bar_w = std::max(2, width_ / 10);
    const int bar_x = (6 * n) % (width_ + bar_w) - bar_w;
    for (int r = 0; r < height_; ++r) {
      std::uint8_t* row = y + static_cast<std::ptrdiff_t>(r) * sy;
      for (int x = 0; x < width_; ++x) {
        const int ramp = ((x + r / 2 + 2 * n) * 220 / (width_ + height_ / 2)) % 220;
        row[x] = x >= bar_x && x < bar_x + bar_w ? 235 : static_cast<std::uint8_t>(16 + ramp);
      }
    }
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    for (int r = 0; r < ch; ++r)
      for (int x = 0; x < cw; ++x) {
        const double a = 6.2832 * (x + n) / cw + 3.1416 * r / ch;
        u[static_cast<std::ptrdiff_t>(r) * su + x] =
            clamp8(128 + static_cast<int>(90 * std::sin(a)));
        v[static_cast<std::ptrdiff_t>(r) * sv + x] =
            clamp8(128 + static_cast<int>(90 * std::cos(a)));
      }
  }

  // Colour bars over the top half, a frame counter and lines of text
  // scrolling 4 pixels a frame below, on a fine checkerboard strip.
  void test_pattern(int n, std::uint8_t* y, int sy, std::uint8_t* u, int su, std::uint8_t* v,
                    int sv) {
    // Y, U, V of white, yellow, cyan, green, magenta, red, blue, black.
    static constexpr std::uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146},  {170, 166, 16},
                                                 {145, 54, 34},   {106, 202, 222}, {81, 90, 240},
                                                 {41, 240, 110},  {16, 128, 128}};
    const int bars_h = height_ / 2, strip_h = std::max(2, height_ / 12);
    for (int r = 0; r < height_; ++r) {
      std::uint8_t* row = y + static_cast<std::ptrdiff_t>(r) * sy;
      for (int x = 0; x < width_; ++x) {
        if (r < bars_h)
          row[x] = kBars[x * 8 / width_][0];
        else if (r < bars_h + strip_h)
          row[x] = ((x + n) / 2 + r / 2) % 2 ? 235 : 16;
        else
          row[x] = 40;
      }
    }
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    for (int r = 0; r < ch; ++r)
      for (int x = 0; x < cw; ++x) {
        const bool bars = 2 * r < bars_h;
        u[static_cast<std::ptrdiff_t>(r) * su + x] = bars ? kBars[2 * x * 8 / width_][1] : 128;
        v[static_cast<std::ptrdiff_t>(r) * sv + x] = bars ? kBars[2 * x * 8 / width_][2] : 128;
      }
    const int scale = std::max(1, height_ / 120);
    char counter[16];
    int len = 0;
    for (int k = n, digits = 0; digits == 0 || k > 0; k /= 10, ++digits)
      counter[len++] = char('0' + k % 10);
    std::reverse(counter, counter + len);
    text(std::string_view(counter, static_cast<std::size_t>(len)), width_ / 20,
         bars_h + strip_h + 2 * scale, scale * 2, y, sy);
    static constexpr std::string_view kLines[] = {"TEST PATTERN 0123456789 FRAME RATE",
                                                  "ANSPRM 9876543210 TEST PATTERN FRAME",
                                                  "RATE 31415926535 PATTERN TEST AMPS"};
    const int line_h = 9 * scale;
    for (int i = 0; i < 3; ++i)
      text(kLines[i], width_ - (4 * n + 97 * i) % (2 * width_),
           bars_h + strip_h + 20 * scale + i * line_h, scale, y, sy);
  }

  // `s` in a 5x7 font of `scale`-pixel dots from (x0, y0), white on the luma plane.
  void text(std::string_view s, int x0, int y0, int scale, std::uint8_t* y, int sy) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto* g = glyph(s[i]);
      if (!g) continue;
      for (int gr = 0; gr < 7; ++gr)
        for (int gc = 0; gc < 5; ++gc) {
          if (!(g[gr] & (0x10 >> gc))) continue;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
              const int px = x0 + static_cast<int>(i) * 6 * scale + gc * scale + dx;
              const int py = y0 + gr * scale + dy;
              if (px >= 0 && px < width_ && py >= 0 && py < height_)
                y[static_cast<std::ptrdiff_t>(py) * sy + px] = 235;
            }
        }
    }
  }

  static const std::uint8_t* glyph(char c) {
    static constexpr std::uint8_t kDigits[10][7] = {
        {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},  {14, 17, 1, 2, 4, 8, 31},
        {31, 2, 4, 2, 1, 17, 14},     {2, 6, 10, 18, 31, 2, 2}, {31, 16, 30, 1, 1, 17, 14},
        {6, 8, 16, 30, 17, 17, 14},   {31, 1, 2, 4, 8, 8, 8},   {14, 17, 17, 14, 17, 17, 14},
        {14, 17, 17, 15, 1, 2, 12}};
    struct Letter {
      char c;
      std::uint8_t rows[7];
    };
    static constexpr Letter kLetters[] = {
        {'A', {14, 17, 17, 31, 17, 17, 17}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
        {'F', {31, 16, 16, 30, 16, 16, 16}}, {'M', {17, 27, 21, 21, 17, 17, 17}},
        {'N', {17, 17, 25, 21, 19, 17, 17}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
        {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}},
        {'T', {31, 4, 4, 4, 4, 4, 4}}};
    if (c >= '0' && c <= '9') return kDigits[c - '0'];
    for (const auto& l : kLetters)
      if (l.c == c) return l.rows;
    return nullptr;
  }

  // Smooth value noise of a few octaves, twice as wide as the frame: walls,
  // shelves and light as a camera sees them, not a texture of blocks.
  void make_scene_texture() {
    tw_ = 2 * width_;
    texture_.assign(static_cast<std::size_t>(tw_) * height_, 0);
    std::vector<double> acc(texture_.size(), 0.0);
    double amplitude = 60;
    for (int cell = 96; cell >= 6; cell /= 2, amplitude *= 0.55) {
      const int gw = tw_ / cell + 2, gh = height_ / cell + 2;
      std::vector<double> grid(static_cast<std::size_t>(gw) * gh);
      for (auto& g : grid) g = static_cast<double>(next_random() % 1000) / 1000.0 - 0.5;
      for (int r = 0; r < height_; ++r)
        for (int x = 0; x < tw_; ++x) {
          const double fx = static_cast<double>(x) / cell, fy = static_cast<double>(r) / cell;
          const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
          const double ax = fx - ix, ay = fy - iy;
          const double sx = ax * ax * (3 - 2 * ax), syy = ay * ay * (3 - 2 * ay);
          auto at = [&](int gx, int gy) { return grid[static_cast<std::size_t>(gy) * gw + gx]; };
          const double top = at(ix, iy) * (1 - sx) + at(ix + 1, iy) * sx;
          const double bottom = at(ix, iy + 1) * (1 - sx) + at(ix + 1, iy + 1) * sx;
          acc[static_cast<std::size_t>(r) * tw_ + x] +=
              amplitude * (top * (1 - syy) + bottom * syy);
        }
    }
    for (int r = 0; r < height_; ++r)
      for (int x = 0; x < tw_; ++x) {
        // Light falling from the top left.
        const double light = 40.0 * (1.0 - 0.5 * r / height_) + 30.0 * x / tw_;
        texture_[static_cast<std::size_t>(r) * tw_ + x] =
            clamp8(static_cast<int>(70 + light + acc[static_cast<std::size_t>(r) * tw_ + x]));
      }
  }

  void scene(int n, std::uint8_t* y, int sy, std::uint8_t* u, int su, std::uint8_t* v, int sv) {
    const int pan = n % tw_;  // a pixel a frame, as a hand-held camera drifts
    const double cx = width_ * (0.5 + 0.2 * std::sin(n / 25.0));
    const double cy = height_ * (0.55 + 0.05 * std::sin(n / 11.0));
    const double rx = width_ * 0.11, ry = height_ * 0.26;
    for (int r = 0; r < height_; ++r) {
      std::uint8_t* row = y + static_cast<std::ptrdiff_t>(r) * sy;
      const std::uint8_t* from = texture_.data() + static_cast<std::size_t>(r) * tw_;
      for (int x = 0; x < width_; x += 8) {
        const auto noise = next_random();
        for (int k = 0; k < 8 && x + k < width_; ++k) {
          const int px = x + k;
          int value = from[(px + pan) % tw_];
          const double dx = (px - cx) / rx, dy = (r - cy) / ry;
          const double d = dx * dx + dy * dy;
          if (d < 1.0) value = static_cast<int>(150 + 50 * (dx * -0.6 + dy * -0.4) * (1 - d));
          // Sensor noise: a few levels on every pixel, fresh each frame.
          value += static_cast<int>((noise >> (8 * k)) & 0x07) - 3;
          row[px] = clamp8(value);
        }
      }
    }
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    for (int r = 0; r < ch; ++r)
      for (int x = 0; x < cw; ++x) {
        const double dx = (2 * x - cx) / rx, dy = (2 * r - cy) / ry;
        const bool face = dx * dx + dy * dy < 1.0;
        const int wall = from_texture(2 * x + pan, 2 * r);
        u[static_cast<std::ptrdiff_t>(r) * su + x] = face ? 110 : clamp8(120 + (wall - 128) / 8);
        v[static_cast<std::ptrdiff_t>(r) * sv + x] = face ? 150 : clamp8(134 - (wall - 128) / 10);
      }
  }

  int from_texture(int x, int r) const {
    return texture_[static_cast<std::size_t>(std::min(r, height_ - 1)) * tw_ + x % tw_];
  }

  Picture picture_;
  int width_, height_;
  std::optional<NoisePicture> noise_;
  int tw_ = 0;
  std::vector<std::uint8_t> texture_;
  std::uint64_t state_ = 0x2545f4914f6cdd1dull;
};

}  // namespace rtc_bridge::test
