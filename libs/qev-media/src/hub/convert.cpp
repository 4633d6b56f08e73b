// Conversions into and out of packed I420 (BT.601 limited range).
#include <algorithm>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include "convert_rows.hpp"
#include "qev/media/scaler.hpp"

namespace qev::media {

// Odd sizes round chroma up: 5x3 takes 15 + 2 * (3 * 2) = 27 bytes. Saturation keeps an
// overflowing size huge, so length checks against it fail rather than pass.
std::uint64_t packed_i420_size(std::uint32_t width, std::uint32_t height) {
  return sat_add(sat_mul(width, height), sat_mul(2, sat_mul(half_up(width), half_up(height))));
}

// A given `packed` wins and the image is then not looked at. The planes only view the caller's
// bytes, which must outlive them.
std::optional<I420Planes> plane_layout(const FrameImage& image, const PackedI420* packed) {
  if (packed) {
    const std::uint64_t y = sat_mul(packed->width, packed->height);
    const std::uint64_t c = sat_mul(half_up(packed->width), half_up(packed->height));
    // Has to precede the subspans below, which are undefined past the end of the bytes.
    if (packed->bytes.size() < packed_i420_size(packed->width, packed->height)) return std::nullopt;
    std::span<const std::uint8_t> b = packed->bytes;
    const std::uint32_t cw = half_up(packed->width);
    const std::uint32_t ch = half_up(packed->height);
    return I420Planes{Plane{b.subspan(0, y), packed->width, packed->width, packed->height},
                      Plane{b.subspan(y, c), cw, cw, ch}, Plane{b.subspan(y + c, c), cw, cw, ch}};
  }
  if (image.layout() != PixelLayout::I420) return std::nullopt;
  auto y = image.plane(0);
  auto u = image.plane(1);
  auto v = image.plane(2);
  if (!y || !u || !v) return std::nullopt;
  const std::uint32_t cw = half_up(image.width());
  const std::uint32_t ch = half_up(image.height());
  return I420Planes{Plane{y->bytes, y->stride, image.width(), image.height()},
                    Plane{u->bytes, u->stride, cw, ch}, Plane{v->bytes, v->stride, cw, ch}};
}

namespace {

// A conversion's source and its packed destination planes.
struct Job {
  // `out.bytes` must already have its full size: the pointers are taken here and a later resize
  // would leave them dangling. Members initialise in declaration order, so u can build on y and v
  // on u.
  explicit Job(const FrameImage& image, PackedI420& out)
      : w(image.width()),
        h(image.height()),
        cw(half_up(w)),
        ch(half_up(h)),
        src(image.data().data()),
        stride(image.stride()),
        y(out.bytes.data()),
        u(y + std::size_t{w} * h),
        v(u + std::size_t{cw} * ch) {}
  std::uint32_t w, h, cw, ch;
  const std::uint8_t* src;
  std::size_t stride;
  std::uint8_t *y, *u, *v;
};

// Four-byte pixels; `r` and `b` are the offsets of red and blue. Luma of BGRA
// comes from libyuv, whose rows give exactly these values (its chroma rounds
// the 2x2 average twice, so chroma is ours either way).
void rgb32_to_i420(const FrameImage& image, std::size_t r, std::size_t b, PackedI420& out) {
  const Job j(image, out);
  const std::uint32_t w = j.w, h = j.h, cw = j.cw, ch = j.ch;
  const std::uint8_t* src = j.src;
  const std::size_t stride = j.stride;
  // libyuv takes width and stride as int, so larger values stay with our own luma code.
  const bool yuv = r == 2 && w <= 0x7fffffffu && stride <= 0x7fffffffu;
  const bool avx2 = impl::cpu_has_avx2();
  for (std::uint32_t cy = 0; cy < ch; ++cy) {
    const std::uint8_t* row0 = src + std::size_t{2 * cy} * stride;
    // With an odd height the last row pairs with itself: h = 5, cy = 2 gives row 4 twice and rows
    // = 1.
    const std::uint8_t* row1 = src + std::size_t{std::min(2 * cy + 1, h - 1)} * stride;
    const std::uint32_t rows = std::min(2u, h - 2 * cy);
    std::uint8_t* u = j.u + std::size_t{cy} * cw;
    std::uint8_t* v = j.v + std::size_t{cy} * cw;
    std::uint8_t* y_rows = j.y + std::size_t{2 * cy} * w;
    // A last single row is its own pair: its luma is written twice, alike.
    // libyuv's luma rows (the same values) outrun ours; they take BGRA only.
    const std::uint32_t done =
        avx2 ? impl::i420_rows_avx2(row0, row1, y_rows, rows == 2 ? y_rows + w : y_rows, u, v, w,
                                    r == 0, !yuv)
             : 0;
    // Finishes the chroma the vector rows left over; `done` counts pixels and is even, so done / 2
    // is the next position. An odd width doubles its last column, as rows do above.
    for (std::uint32_t cx = done / 2; cx < cw; ++cx) {
      const std::size_t c0 = std::size_t{2 * cx} * 4;
      const std::size_t c1 = std::size_t{std::min(2 * cx + 1, w - 1)} * 4;
      auto avg = [&](std::size_t ch_off) {
        return (row0[c0 + ch_off] + row0[c1 + ch_off] + row1[c0 + ch_off] + row1[c1 + ch_off] +
                2) >>
               2;
      };
      // The weights of each chroma sum to zero, so greys give 128. Pure blue gives U = ((112 * 255
      // + 128) >> 8) + 128 = 240.
      const int R = avg(r), G = avg(1), B = avg(b);
      // Arithmetic shifts round towards minus infinity, as the formula wants.
      u[cx] = static_cast<std::uint8_t>(((112 * B - 74 * G - 38 * R + 128) >> 8) + 128);
      v[cx] = static_cast<std::uint8_t>(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    }
    if (yuv) {
      // Writes whole luma rows from pixel 0, since the vector rows were told to skip luma; the
      // scalar loop below is then not needed.
      libyuv::ARGBToI400(row0, static_cast<int>(stride), y_rows, static_cast<int>(w),
                         static_cast<int>(w), static_cast<int>(rows));
      continue;
    }
    for (std::uint32_t k = 0; k < rows; ++k) {
      const std::uint8_t* __restrict p = row0 + k * stride;
      std::uint8_t* __restrict y = y_rows + std::size_t{k} * w;
      // Starts at `done`, as the vector rows wrote the luma before it. White gives ((220 * 255 +
      // 128) >> 8) + 16 = 235.
      for (std::uint32_t x = done; x < w; ++x)
        y[x] = static_cast<std::uint8_t>(
            ((66 * p[4 * x + r] + 129 * p[4 * x + 1] + 25 * p[4 * x + b] + 128) >> 8) + 16);
    }
  }
}

// Takes the interleaved chroma to start right after h luma rows, with the same stride. The caller
// checks the data length and the int ranges first.
void nv12_to_i420(const FrameImage& image, PackedI420& out) {
  const Job j(image, out);
  const auto stride = static_cast<int>(j.stride);
  // A plain copy and de-interleave: libyuv's result is the same bytes.
  libyuv::NV12ToI420(j.src, stride, j.src + j.stride * j.h, stride, j.y, static_cast<int>(j.w), j.u,
                     static_cast<int>(j.cw), j.v, static_cast<int>(j.cw), static_cast<int>(j.w),
                     static_cast<int>(j.h));
}

}  // namespace

// False means the image is I420 already and `out` is untouched. Data that is too short still
// returns true, with a zeroed picture.
bool to_packed_i420_into(const FrameImage& image, PackedI420& out) {
  if (image.layout() == PixelLayout::I420) return false;
  out.width = image.width();
  out.height = image.height();
  // Every byte is written below when the picture's data is long enough; a
  // short picture gives zeros.
  out.bytes.resize(packed_i420_size(out.width, out.height));
  const std::uint64_t have = image.data().size();
  const std::uint64_t rows = sat_mul(image.stride(), image.height());
  bool written = false;
  switch (image.layout()) {
    case PixelLayout::Bgra:
      if ((written = have >= rows)) rgb32_to_i420(image, 2, 0, out);
      break;
    case PixelLayout::Rgba:
      if ((written = have >= rows)) rgb32_to_i420(image, 0, 2, out);
      break;
    case PixelLayout::Nv12:
      // Chroma adds half the rows, rounded up: height 5 needs 5 + 3 = 8 strides. A width of 5
      // needs 6 bytes of chroma pairs per row.
      if ((written = have >= sat_add(rows, sat_mul(image.stride(), half_up(image.height()))) &&
                     image.stride() >= 2ull * half_up(image.width()) &&
                     image.width() <= 0x7fffffffu && image.stride() <= 0x7fffffffu))
        nv12_to_i420(image, out);
      break;
    case PixelLayout::I420:
      break;
  }
  // resize keeps the old bytes of a reused buffer, so without this an earlier picture would show
  // through.
  if (!written) std::fill(out.bytes.begin(), out.bytes.end(), std::uint8_t{0});
  return true;
}

std::optional<PackedI420> to_packed_i420(const FrameImage& image) {
  PackedI420 out;
  if (!to_packed_i420_into(image, out)) return std::nullopt;
  return out;
}

// Returns without writing when the sizes do not fit: `out` must be exactly 4 bytes per pixel,
// while `i420` may be longer than needed.
void i420_to_rgba_into(std::span<const std::uint8_t> i420, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> out) {
  const std::uint64_t y_size = sat_mul(width, height);
  const std::uint32_t cw = half_up(width);
  const std::uint64_t c_size = sat_mul(cw, half_up(height));
  if (height == 0 || i420.size() < y_size || out.size() != sat_mul(y_size, 4)) return;
  // Cannot wrap, because the line above has ensured at least y_size bytes.
  if (i420.size() - y_size < sat_mul(2, c_size)) return;
  const std::uint8_t* ys = i420.data();
  const std::uint8_t* us = ys + y_size;
  const std::uint8_t* vs = us + c_size;
  auto clamp = [](int v) -> std::uint8_t {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  const bool avx2 = impl::cpu_has_avx2();
  // Row pairs share their chroma, which the vector rows then work out once.
  bool second_of_pair = false;
  std::uint32_t pair_done = 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* y = ys + std::size_t{row} * width;
    const std::uint8_t* u = us + std::size_t{row / 2} * cw;
    const std::uint8_t* v = vs + std::size_t{row / 2} * cw;
    std::uint8_t* o = out.data() + std::size_t{row} * width * 4;
    std::uint32_t x = 0;
    // The vector call for the row above already wrote this row's first pair_done pixels; only the
    // tail remains.
    if (second_of_pair) {
      x = pair_done;
      second_of_pair = false;
    } else if (avx2 && row % 2 == 0 && row + 1 < height) {
      // Only an even row with a row below it starts a pair, so the last row of an odd height goes
      // through the single-row path.
      pair_done = impl::rgba_rows_avx2(y, y + width, u, v, o, o + std::size_t{width} * 4, width);
      x = pair_done;
      second_of_pair = true;
    } else {
      x = avx2 ? impl::rgba_row_avx2(y, u, v, o, width) : impl::rgba_row_sse2(y, u, v, o, width);
    }
    for (std::uint32_t i = x; i < width; ++i) {
      // Offsets and rounding are folded into one constant per channel; for red, -298 * 16 + 128 =
      // -4640. White, y = 235 with neutral chroma, gives (70030 - 4640) >> 8 = 255.
      const int a = 298 * y[i];
      const int uu = u[i / 2];
      const int e = v[i / 2] - 128;
      std::uint8_t* p = o + std::size_t{i} * 4;
      p[0] = clamp((a + 409 * e - 4640) >> 8);
      p[1] = clamp((a - 100 * uu - 208 * e + 8160) >> 8);
      p[2] = clamp((a + 516 * uu - 70688) >> 8);
      p[3] = 255;
    }
  }
}

std::vector<std::uint8_t> i420_to_rgba(const PackedI420& picture) {
  // Prefilled with 255, so a picture whose bytes are too short comes back as opaque white.
  std::vector<std::uint8_t> out(sat_mul(sat_mul(picture.width, picture.height), 4), 255);
  i420_to_rgba_into(picture.bytes, picture.width, picture.height, out);
  return out;
}

}  // namespace qev::media
