// Separable resampling: area averaging when shrinking, bilinear otherwise,
// integer weights with 15 fractional bits. Built with -ffp-contract=off so the
// weight tables (and so every output byte) are the same on every build.
#include <algorithm>
#include <cmath>

#include <libyuv/scale.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "convert_rows.hpp"

#include "qev/media/scaler.hpp"

namespace qev::media {

namespace {

// The weights of one output position add up to this, so a flat area keeps its value through both
// passes.
constexpr std::uint32_t kOne = 32768;
// Slightly above 1, so that a 1:1 step with a little rounding error still takes the bilinear
// branch.
constexpr double kShrinkStep = 1.000000001;
// The first pass drops 7 of its 15 fractional bits and the second adds 15, which leaves 8 + 15 =
// 23 to remove at the end.
constexpr std::uint32_t kRound = 4194304;  // half of 2^23

// floor/ceil results as indexes, negative as 0, capped at `limit`.
std::uint32_t to_index(double v, std::uint32_t limit) {
  // Written as a negation so that NaN also gives 0; converting a negative or NaN double to an
  // unsigned integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= limit) return limit;
  return static_cast<std::uint32_t>(v);
}

// Appends the weights of one output position, scaled to add up to kOne. Rounding can miss that
// total, and the largest weight takes the difference: three equal parts round to 10923 each, 32769
// in all, so the first becomes 10922. raw must have a sum above zero.
void normalise(const std::vector<double>& raw, std::vector<std::uint32_t>& weights) {
  double sum = 0;
  for (double w : raw) sum += w;
  const std::size_t offset = weights.size();
  std::int64_t total = 0;
  std::size_t largest = offset;
  for (double w : raw) {
    const double q = std::clamp(std::round(w / sum * kOne), 0.0, 4294967295.0);
    weights.push_back(static_cast<std::uint32_t>(q));
    total += weights.back();
    // The strict comparison keeps the first of equal weights, so the correction lands on the same
    // tap every time.
    if (weights.back() > weights[largest]) largest = weights.size() - 1;
  }
  if (total != kOne) {
    const std::int64_t fixed = std::int64_t{weights[largest]} + (std::int64_t{kOne} - total);
    weights[largest] = static_cast<std::uint32_t>(std::max<std::int64_t>(0, fixed));
  }
}

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// The smallest source range that covers every tap; the passes use it to skip rows and columns that
// no output needs. With no taps, begin stays at UINT32_MAX, so callers need at least one.
Span span_of(const ResampleWeights& w) {
  Span s{UINT32_MAX, 0};
  for (const auto& t : w.taps) {
    s.begin = std::min(s.begin, t.first);
    s.end = std::max(s.end, t.first + t.count);
  }
  return s;
}

// For a flat area of 255 the first pass gives 255 * 32768 >> 7 = 65280, and 65280 * 32768 plus
// kRound still fits 32 bits and shifts down to 255.
std::uint8_t finish(std::uint32_t sum) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (sum + kRound) >> 23));
}

#if defined(__x86_64__)
// The same row for taps whose weights fit 16 bits (every reduction): pairs of
// taps in one 16-bit multiply-add into 32-bit sums, sixteen columns at a time.
__attribute__((target("avx2"))) std::size_t column_taps_avx2(const std::uint8_t* rows,
                                                             std::size_t stride,
                                                             const std::uint32_t* weights,
                                                             std::uint32_t count,
                                                             std::uint16_t* out, std::size_t cols) {
  // Handles whole groups of sixteen columns and returns how many are done; the caller finishes the
  // rest.
  std::size_t x = 0;
  for (; x + 16 <= cols; x += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (std::uint32_t t = 0; t < count; t += 2) {
      const bool pair = t + 1 < count;
      const std::uint8_t* a = rows + t * stride + x;
      // With an odd count the last tap is paired with its own row at weight 0, so no row past the
      // taps is read.
      const std::uint8_t* b = pair ? a + stride : a;
      // Each 32-bit lane holds weight t in its low half and weight t + 1 in its high half,
      // matching the order in which unpack interleaves a and b.
      const __m256i k = _mm256_set1_epi32(static_cast<int>((pair ? weights[t + 1] << 16 : 0u) |
                                                           static_cast<std::uint16_t>(weights[t])));
      const __m256i av = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
      const __m256i bv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
      // Columns [0-3 | 8-11] and [4-7 | 12-15]; the pack below restores the order.
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(av, bv), k));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(av, bv), k));
    }
    // The unsigned pack saturates above 65535, but weights adding up to kOne give at most 65280
    // here.
    const __m256i packed = _mm256_packus_epi32(_mm256_srli_epi32(lo, 7), _mm256_srli_epi32(hi, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  return x;
}
#endif

// One intermediate row of the vertical pass: the taps' rows weighted and
// summed, then shifted by 7. Built also for AVX2 (32-bit lane multiplies),
// chosen at run time; both compute the same integers.
__attribute__((target_clones("avx2", "default"))) void column_taps_plain(
    const std::uint8_t* rows, std::size_t stride, const std::uint32_t* weights, std::uint32_t count,
    std::uint32_t* __restrict acc, std::uint16_t* __restrict out, std::size_t cols) {
  // acc holds full 32-bit sums until the last tap is added; shifting each tap separately would
  // lose low bits and differ from the AVX2 path.
  std::fill(acc, acc + cols, 0u);
  for (std::uint32_t t = 0; t < count; ++t) {
    const std::uint8_t* __restrict row = rows + t * stride;
    const std::uint32_t w = weights[t];
    for (std::size_t x = 0; x < cols; ++x) acc[x] += row[x] * w;
  }
  for (std::size_t x = 0; x < cols; ++x) out[x] = static_cast<std::uint16_t>(acc[x] >> 7);
}

void column_taps(const std::uint8_t* rows, std::size_t stride, const std::uint32_t* weights,
                 std::uint32_t count, std::uint32_t* acc, std::uint16_t* out, std::size_t cols) {
  std::size_t done = 0;
#if defined(__x86_64__)
  // The multiply-add reads weights as signed 16-bit numbers, so a single tap with the full weight
  // of 32768 would turn negative. Such rows go to the plain loop.
  if (impl::cpu_has_avx2() &&
      std::all_of(weights, weights + count, [](std::uint32_t w) { return w < 32768; }))
    done = column_taps_avx2(rows, stride, weights, count, out, cols);
#endif
  // Also does the last cols % 16 columns after the AVX2 loop, with rows and out moved on by the
  // same amount.
  if (done < cols)
    column_taps_plain(rows + done, stride, weights, count, acc, out + done, cols - done);
}

// Whether every output position takes three taps three sources after the
// previous one with the same weights (an aligned reduction to a third, like
// 1080p to 360p); its rows then run as one loop the compiler vectorises.
std::uint32_t every_third(const ResampleWeights& w) {
  // The first position's weights start at offset 0, so weights[0] to weights[2] serve as the
  // pattern for the others.
  if (w.taps.empty() || w.taps[0].count != 3) return 0;
  const std::uint32_t first = w.taps[0].first;
  for (std::size_t i = 0; i < w.taps.size(); ++i) {
    const auto& t = w.taps[i];
    // For 1080 to 360 the first sources run 0, 3, 6 and so on; one tap off that sequence sends the
    // plane back to the general loop.
    if (t.count != 3 || t.first != first + 3 * i) return 0;
    for (std::uint32_t k = 0; k < 3; ++k)
      if (w.weights[t.offset + k] != w.weights[k]) return 0;
  }
  return 1;
}

__attribute__((target_clones("avx2", "default"))) void third_row(const std::uint16_t* __restrict in,
                                                                 const std::uint32_t* weights,
                                                                 std::uint8_t* __restrict out,
                                                                 std::uint32_t out_w) {
  const std::uint32_t w0 = weights[0], w1 = weights[1], w2 = weights[2];
  for (std::uint32_t x = 0; x < out_w; ++x) {
    // in must already point at the first tap's source, since x counts from there.
    const std::uint32_t sum = in[3 * x] * w0 + in[3 * x + 1] * w1 + in[3 * x + 2] * w2;
    out[x] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (sum + kRound) >> 23));
  }
}

// Copies and exact halvings and quarterings of pixel-aligned rectangles: there
// every weight is the same power of two, so the formulas reduce to
// (sum + n/2) / n over 2x2 or 4x4 pixels, which libyuv's box rows compute
// exactly (the tests hold them against the plain formulas).
bool whole_step(const Plane& src, double x0, double x1, double y0, double y1,
                std::span<std::uint8_t> out, std::uint32_t out_w, std::uint32_t out_h) {
  // Returns true only once out has been written; on false the caller goes on with the weighted
  // passes. A fractional start would need partial pixels, which a plain box cannot give.
  if (x0 != std::floor(x0) || y0 != std::floor(y0)) return false;
  // The limits keep k * out_w, k * out_h and the stride within int for k up to 4, as libyuv takes
  // int sizes.
  if (out_w > 0x3fffffffu / 4 || out_h > 0x3fffffffu / 4 || src.stride > 0x7fffffffu) return false;
  for (const std::uint32_t k : {1u, 2u, 4u}) {
    // Both axes need the same factor: 1920x1080 to 960x540 matches k = 2, while 1920x1080 to
    // 960x1080 matches none.
    if (x1 - x0 != double(k) * out_w || y1 - y0 != double(k) * out_h) continue;
    const std::uint8_t* from =
        src.bytes.data() + static_cast<std::size_t>(y0) * src.stride + static_cast<std::size_t>(x0);
    libyuv::ScalePlane(from, static_cast<int>(src.stride), static_cast<int>(k * out_w),
                       static_cast<int>(k * out_h), out.data(), static_cast<int>(out_w),
                       static_cast<int>(out_w), static_cast<int>(out_h), libyuv::kFilterBox);
    return true;
  }
  return false;
}

}  // namespace

// Maps the source interval from start to end onto m output positions over n source pixels. taps[i]
// names the first source, the number of sources and where their weights begin in the shared list.
// With n or m at 0 the result is empty.
ResampleWeights build_resample_weights(double start, double end, std::uint32_t n, std::uint32_t m) {
  ResampleWeights out;
  if (n == 0 || m == 0) return out;
  out.taps.reserve(m);
  const double step = (end - start) / m;
  std::vector<double> raw;
  for (std::uint32_t i = 0; i < m; ++i) {
    const double l = start + i * step;
    const double r = l + step;
    raw.clear();
    std::uint32_t first = 0;
    if (step > kShrinkStep) {
      // Area averaging weighs each source pixel by its overlap with [l, r). Five pixels to two
      // give a step of 2.5, so position 0 overlaps pixels 0, 1 and 2 by 1, 1 and 0.5, which become
      // 13107, 13107 and 6554.
      first = std::min(n - 1, to_index(std::floor(l), n));
      const double cr = std::ceil(r);
      // The fallback to first + 1 guarantees one tap even when the interval ends at or before
      // first.
      const std::uint32_t last = cr > first ? to_index(cr, n) : first + 1;
      bool any = false;
      for (std::uint32_t j = first; j < last; ++j) {
        const double w = std::max(0.0, std::min(r, j + 1.0) - std::max(l, double(j)));
        any = any || w > 0;
        raw.push_back(w);
      }
      // If no pixel overlaps, equal weights keep normalise from dividing by zero.
      if (!any) std::fill(raw.begin(), raw.end(), 1.0);
    } else {
      // Pixel centres lie at j + 0.5, hence the shift by one half. Two pixels to four give c =
      // 0.25 at position 1, so pixels 0 and 1 weigh 0.75 and 0.25.
      const double c = (l + r) / 2 - 0.5;
      const double t = std::floor(c);
      const std::uint32_t i0 = std::min(n - 1, to_index(t, n));
      const std::uint32_t i1 = std::min(n - 1, to_index(t + 1, n));
      first = i0;
      // At the borders both neighbours clamp to the same pixel, which then takes the whole weight:
      // position 0 of that example has c = -0.25 and uses pixel 0 alone.
      if (i0 == i1) {
        raw.push_back(1.0);
      } else {
        raw.push_back(1.0 - (c - t));
        raw.push_back(c - t);
      }
    }
    // Must be read before normalise appends this position's weights.
    const auto offset = static_cast<std::uint32_t>(out.weights.size());
    normalise(raw, out.weights);
    out.taps.push_back({first, static_cast<std::uint32_t>(raw.size()), offset});
  }
  return out;
}

// Scales one plane in two passes, in the order chosen below, with a 16-bit picture in scratch
// between them. Unusable sizes or an empty rectangle return without touching out, so the caller
// keeps whatever it put there.
void Scaler::resample_plane(const Plane& src, SourceRect rect, std::span<std::uint8_t> out,
                            std::uint32_t out_w, std::uint32_t out_h, ScaleScratch& scratch) {
  if (out_w == 0 || out_h == 0 || src.width == 0 || src.height == 0) return;
  if (out.size() < std::uint64_t{out_w} * out_h) return;
  // The last row needs only its width, not a full stride, so a plane without trailing padding is
  // accepted.
  if (src.bytes.size() < sat_add(sat_mul(src.stride, src.height - 1), src.width)) return;
  const double x0 = std::clamp(rect.x0, 0.0, double(src.width));
  const double x1 = std::clamp(rect.x1, 0.0, double(src.width));
  const double y0 = std::clamp(rect.y0, 0.0, double(src.height));
  const double y1 = std::clamp(rect.y1, 0.0, double(src.height));
  if (!(x1 > x0) || !(y1 > y0)) return;
  if (whole_step(src, x0, x1, y0, y1, out, out_w, out_h)) return;
  const ResampleWeights hw = build_resample_weights(x0, x1, src.width, out_w);
  const ResampleWeights vw = build_resample_weights(y0, y1, src.height, out_h);
  const Span hs = span_of(hw);
  const Span vs = span_of(vw);
  const std::uint8_t* base = src.bytes.data();
  auto& inter = scratch.intermediate;
  auto& acc = scratch.accumulator;

  // The pass that runs first decides the size of the intermediate picture: out_h rows here, or all
  // the source rows in use below.
  if (out_h < vs.end - vs.begin) {
    // Vertical first: fewer rows come out than go in.
    const std::size_t cols = hs.end - hs.begin;
    // Only the columns from hs.begin to hs.end are kept, since no horizontal tap reads outside
    // them.
    inter.resize(std::size_t{out_h} * cols);
    acc.resize(cols);
    for (std::uint32_t oy = 0; oy < out_h; ++oy) {
      const auto& tap = vw.taps[oy];
      column_taps(base + std::size_t{tap.first} * src.stride + hs.begin, src.stride,
                  vw.weights.data() + tap.offset, tap.count, acc.data(), inter.data() + oy * cols,
                  cols);
    }
    // Checked once for the plane, because every row shares the same horizontal taps.
    const std::uint32_t thirds = every_third(hw);
    for (std::uint32_t oy = 0; oy < out_h; ++oy) {
      const std::uint16_t* irow = inter.data() + oy * cols - hs.begin;
      std::uint8_t* orow = out.data() + std::size_t{oy} * out_w;
      if (thirds) {
        third_row(irow + hw.taps[0].first, hw.weights.data(), orow, out_w);
        continue;
      }
      for (std::uint32_t ox = 0; ox < out_w; ++ox) {
        const auto& tap = hw.taps[ox];
        std::uint32_t sum = 0;
        for (std::uint32_t t = 0; t < tap.count; ++t)
          sum += irow[tap.first + t] * hw.weights[tap.offset + t];
        orow[ox] = finish(sum);
      }
    }
    return;
  }
  // Horizontal first over the rows that the vertical taps use.
  const std::size_t rows = vs.end - vs.begin;
  inter.resize(rows * out_w);
  acc.resize(out_w);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = base + (vs.begin + r) * src.stride;
    std::uint16_t* irow = inter.data() + r * out_w;
    for (std::uint32_t ox = 0; ox < out_w; ++ox) {
      const auto& tap = hw.taps[ox];
      std::uint32_t sum = 0;
      for (std::uint32_t t = 0; t < tap.count; ++t)
        sum += row[tap.first + t] * hw.weights[tap.offset + t];
      // The same shift by 7 as in column_taps, so finish fits both orders.
      irow[ox] = static_cast<std::uint16_t>(sum >> 7);
    }
  }
  for (std::uint32_t oy = 0; oy < out_h; ++oy) {
    const auto& tap = vw.taps[oy];
    std::uint32_t* __restrict a = acc.data();
    std::fill(a, a + out_w, 0u);
    for (std::uint32_t t = 0; t < tap.count; ++t) {
      // Row 0 of the intermediate picture is source row vs.begin, so that offset is taken off the
      // tap's row.
      const std::uint16_t* __restrict irow =
          inter.data() + std::size_t{tap.first + t - vs.begin} * out_w;
      const std::uint32_t w = vw.weights[tap.offset + t];
      for (std::uint32_t x = 0; x < out_w; ++x) a[x] += irow[x] * w;
    }
    std::uint8_t* __restrict orow = out.data() + std::size_t{oy} * out_w;
    for (std::uint32_t x = 0; x < out_w; ++x) orow[x] = finish(a[x]);
  }
}

void Scaler::scale_i420(const I420Planes& source, SourceRect rect, std::uint32_t out_w,
                        std::uint32_t out_h, std::span<std::uint8_t> out, ScaleScratch& scratch) {
  // The subspans below rely on this exact size. A mismatch returns with out unchanged.
  if (out.size() != packed_i420_size(out_w, out_h)) return;
  const std::size_t y_size = std::size_t{out_w} * out_h;
  const std::uint32_t cw = half_up(out_w);
  const std::uint32_t ch = half_up(out_h);
  const std::size_t c_size = std::size_t{cw} * ch;
  resample_plane(source.y, rect, out.subspan(0, y_size), out_w, out_h, scratch);
  // Chroma has half the resolution, so luma columns 420 to 1500 become 210 to 750. An odd luma
  // edge such as 421 gives 210.5, which whole_step declines and the weights handle.
  const SourceRect half{rect.x0 / 2, rect.y0 / 2, rect.x1 / 2, rect.y1 / 2};
  resample_plane(source.u, half, out.subspan(y_size, c_size), cw, ch, scratch);
  resample_plane(source.v, half, out.subspan(y_size + c_size, c_size), cw, ch, scratch);
}

}  // namespace qev::media
