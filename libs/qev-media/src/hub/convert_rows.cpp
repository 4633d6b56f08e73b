// Vector rows of the I420 conversions (see convert_rows.hpp). AVX2 bodies are
// compiled for that target alone and chosen at run time.
#include "convert_rows.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEV_HUB_X86 1
#endif

namespace qev::media::impl {

#if defined(QEV_HUB_X86)

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

namespace {

// Two 16-bit coefficients for one 32-bit multiply-add lane: `lo` times the
// even element, `hi` times the odd one.
constexpr int coef_pair(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) | static_cast<std::uint16_t>(lo));
}

#define QEV_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Four-byte coefficients (one per channel in memory order), repeated.
QEV_AVX2 __m256i channel_coefficients(int c0, int c1, int c2) {
  const int word = static_cast<int>(static_cast<std::uint8_t>(c0) |
                                    static_cast<unsigned>(static_cast<std::uint8_t>(c1)) << 8 |
                                    static_cast<unsigned>(static_cast<std::uint8_t>(c2)) << 16);
  return _mm256_set1_epi32(word);
}

// Per channel (sum of a pixel pair over both rows + 2) >> 2 for 8 pixels of
// each row in `x` and `y`: 16-bit lanes [pair 0, pair 1 | pair 2, pair 3],
// four channels each. The bytes of a pair's channels are put side by side and
// summed by a multiply-add with ones, so every sum is exact.
QEV_AVX2 __m256i pair_averages(__m256i x, __m256i y) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i side_by_side =
      _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                       8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i sums =
      _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(x, side_by_side), ones),
                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(y, side_by_side), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
}

// Luma of 16 pixels (in `a` and `b`, eight each) stored at `y`. The pixels
// less 128 are signed bytes, so the unsigned coefficients (129 does not fit a
// signed byte) multiply-add in 16 bits without saturating:
//   66R + 129G + 25B + 128 = sum' + 220 * 128 + 128, and + 16 * 256 after:
// (sum' + 32384) >> 8, within 0..65535 for the logical shift.
QEV_AVX2 void luma16(__m256i a, __m256i b, __m256i k, std::uint8_t* y) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(k, _mm256_xor_si256(a, flip)),
                                         _mm256_maddubs_epi16(k, _mm256_xor_si256(b, flip)));
  // Lanes hold pixels [0-3, 8-11 | 4-7, 12-15].
  const __m256i luma = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(32384)), 8);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma, luma),
                                                     _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(packed));
}

// Luma of 32 pixels (eight in each of `p`) stored at `y`, as luma16 but
// summed to 32 bits by a multiply-add, which leaves the shuffle port to the
// packs: results in [0-3, 8-11, 16-19, 24-27 | 4-7, ...] put back in order.
QEV_AVX2 void luma32(const __m256i* p, __m256i k, std::uint8_t* y) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1), bias = _mm256_set1_epi32(32384);
  __m256i t[4];
  for (int i = 0; i < 4; ++i)
    t[i] = _mm256_srai_epi32(
        _mm256_add_epi32(
            _mm256_madd_epi16(
                _mm256_maddubs_epi16(k, _mm256_xor_si256(_mm256_loadu_si256(p + i), flip)), ones),
            bias),
        8);
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(t[0], t[1]), _mm256_packs_epi32(t[2], t[3]));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(y),
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// U or V of the eight positions in each of `lo` and `hi` (averages as bytes,
// positions [0 1 4 5 | 2 3 6 7]) in 16 bits: [0 1 4 5 8 9 12 13 | 2 3 6 7 ..].
QEV_AVX2 __m256i chroma8(__m256i a, __m256i k) {
  const __m256i c128 = _mm256_set1_epi32(128);
  const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(a, k), _mm256_set1_epi16(1));
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, c128), 8), c128);
}
QEV_AVX2 __m256i chroma16(__m256i lo, __m256i hi, __m256i k) {
  return _mm256_packs_epi32(chroma8(lo, k), chroma8(hi, k));
}

}  // namespace

__attribute__((target("avx2"))) std::uint32_t i420_rows_avx2(
    const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, std::uint32_t width, bool rgba, bool luma) {
  // Channel order in memory: B, G, R, A for BGRA; R, G, B, A for RGBA.
  const __m256i ky = rgba ? channel_coefficients(66, 129, 25) : channel_coefficients(25, 129, 66);
  const __m256i ku =
      rgba ? channel_coefficients(-38, -74, 112) : channel_coefficients(112, -74, -38);
  const __m256i kv =
      rgba ? channel_coefficients(112, -94, -18) : channel_coefficients(-18, -94, 112);
  // After the packs below, positions sit as [0 1 4 5 | 2 3 6 7] in each half.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m128i bytes_in_order =
      _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  std::uint32_t x = 0;
  // Thirty-two pixels of each row give sixteen chroma positions.
  for (; x + 32 <= width; x += 32) {
    const auto* a = reinterpret_cast<const __m256i*>(row0 + std::size_t{x} * 4);
    const auto* b = reinterpret_cast<const __m256i*>(row1 + std::size_t{x} * 4);
    // Luma first, row by row, so few registers are live at once.
    if (luma) {
      luma32(a, ky, y0 + x);
      luma32(b, ky, y1 + x);
    }
    const __m256i lo =
        _mm256_packus_epi16(pair_averages(_mm256_loadu_si256(a), _mm256_loadu_si256(b)),
                            pair_averages(_mm256_loadu_si256(a + 1), _mm256_loadu_si256(b + 1)));
    const __m256i hi =
        _mm256_packus_epi16(pair_averages(_mm256_loadu_si256(a + 2), _mm256_loadu_si256(b + 2)),
                            pair_averages(_mm256_loadu_si256(a + 3), _mm256_loadu_si256(b + 3)));
    // Bytes [u 0145 8..13, v 0145 8..13 | u 2367 10..15, v ..] as dwords, put
    // into [u in pairs, v in pairs] and each lane's pairs into order.
    const __m256i uv = _mm256_packus_epi16(chroma16(lo, hi, ku), chroma16(lo, hi, kv));
    const __m256i both = _mm256_shuffle_epi8(
        _mm256_permutevar8x32_epi32(uv, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)),
        _mm256_broadcastsi128_si256(bytes_in_order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(both, 1));
  }
  // Sixteen pixels of each row give eight chroma positions.
  for (; x + 16 <= width; x += 16) {
    const auto* a = reinterpret_cast<const __m256i*>(row0 + std::size_t{x} * 4);
    const auto* b = reinterpret_cast<const __m256i*>(row1 + std::size_t{x} * 4);
    const __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1);
    const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1);
    // Averages as bytes: positions [0 1 4 5 | 2 3 6 7], four channels each.
    const __m256i averages = _mm256_packus_epi16(pair_averages(a0, b0), pair_averages(a1, b1));
    // 16-bit [u 0 1 4 5, v 0 1 4 5 | u 2 3 6 7, v 2 3 6 7]: the two products
    // of a position added (|sum| <= 28560), then + 128, >> 8, + 128.
    const __m256i sums =
        _mm256_hadd_epi16(_mm256_maddubs_epi16(averages, ku), _mm256_maddubs_epi16(averages, kv));
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i uv = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sums, c128), 8), c128);
    // Bytes; the low half of each lane counts. Then [u 0 1 4 5, u 2 3 6 7, v .., v ..].
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv, uv), order);
    const __m128i out = _mm_shuffle_epi8(_mm256_castsi256_si128(packed), bytes_in_order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(out, 8));
    if (luma) {
      luma16(a0, a1, ky, y0 + x);
      luma16(b0, b1, ky, y1 + x);
    }
  }
  return x;
}

// Here the formulas are split so every term fits 16 bits: 298y = 256y + 42y
// and the like, with the multiples of 256 taken out of the shift exactly
// (floor((256k + t) / 256) = k + floor(t / 256)):
//   R = y + e + ((42y + 153e - 4640) >> 8)
//   G = y - e + ((42y - 100u + 48e + 8160) >> 8)
//   B = y + 2u - 276 + ((42y + 4u - 32) >> 8)
// Every bracket stays within -24224..25501, so sixteen pixels go at once.
__attribute__((target("avx2"))) std::uint32_t rgba_row_avx2(const std::uint8_t* y,
                                                            const std::uint8_t* u,
                                                            const std::uint8_t* v, std::uint8_t* o,
                                                            std::uint32_t width) {
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i k42 = _mm256_set1_epi16(42), k153 = _mm256_set1_epi16(153);
  const __m256i k100 = _mm256_set1_epi16(100), k48 = _mm256_set1_epi16(48);
  const __m256i r_add = _mm256_set1_epi16(-4640), g_add = _mm256_set1_epi16(8160);
  const __m256i b_add = _mm256_set1_epi16(-32), b_base = _mm256_set1_epi16(-276);
  const __m256i alpha = _mm256_set1_epi16(255);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i y16 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m256i u16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8));
    const __m256i e16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), c128);
    const __m256i y42 = _mm256_mullo_epi16(y16, k42);
    const __m256i r = _mm256_add_epi16(
        _mm256_add_epi16(y16, e16),
        _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(y42, _mm256_mullo_epi16(e16, k153)), r_add), 8));
    const __m256i g = _mm256_add_epi16(
        _mm256_sub_epi16(y16, e16),
        _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_sub_epi16(_mm256_add_epi16(y42, _mm256_mullo_epi16(e16, k48)),
                                              _mm256_mullo_epi16(u16, k100)),
                             g_add),
            8));
    const __m256i b = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(y16, _mm256_slli_epi16(u16, 1)), b_base),
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y42, _mm256_slli_epi16(u16, 2)), b_add),
                          8));
    // Saturating packs clamp to 0..255; lanes hold pixels [0-7 | 8-15].
    const __m256i rb = _mm256_packus_epi16(r, b);  // [r0-7, b0-7 | r8-15, b8-15]
    const __m256i ga = _mm256_packus_epi16(g, alpha);
    const __m256i rg = _mm256_unpacklo_epi8(rb, ga);  // r, g pairs
    const __m256i ba = _mm256_unpackhi_epi8(rb, ga);  // b, alpha pairs
    const __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + std::size_t{x} * 4),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + std::size_t{x} * 4 + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return x;
}

namespace {

// Sixteen RGBA pixels from their luma and the chroma terms of the row pair
// (see rgba_rows_avx2), stored at `o`.
QEV_AVX2 void rgba_pixels(__m256i y16, __m256i e16, __m256i re, __m256i ge, __m256i bo, __m256i be,
                          std::uint8_t* o) {
  const __m256i y42 = _mm256_mullo_epi16(y16, _mm256_set1_epi16(42));
  const __m256i r =
      _mm256_add_epi16(_mm256_add_epi16(y16, e16), _mm256_srai_epi16(_mm256_add_epi16(y42, re), 8));
  const __m256i g =
      _mm256_add_epi16(_mm256_sub_epi16(y16, e16), _mm256_srai_epi16(_mm256_add_epi16(y42, ge), 8));
  const __m256i b =
      _mm256_add_epi16(_mm256_add_epi16(y16, bo), _mm256_srai_epi16(_mm256_add_epi16(y42, be), 8));
  const __m256i rb = _mm256_packus_epi16(r, b);
  const __m256i ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));
  const __m256i rg = _mm256_unpacklo_epi8(rb, ga);
  const __m256i ba = _mm256_unpackhi_epi8(rb, ga);
  const __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

// The formulas of rgba_row_avx2 with the chroma terms worked out once for the
// two rows that share them:
//   re = 153e - 4640, ge = 48e - 100u + 8160, be = 4u - 32, bo = 2u - 276
//   R = y + e + ((42y + re) >> 8), G = y - e + ((42y + ge) >> 8),
//   B = y + bo + ((42y + be) >> 8)
// Each term and bracket keeps within the bounds given there.
__attribute__((target("avx2"))) std::uint32_t rgba_rows_avx2(
    const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
    std::uint8_t* o0, std::uint8_t* o1, std::uint32_t width) {
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m256i u16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8));
    const __m256i e16 =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), _mm256_set1_epi16(128));
    const __m256i re =
        _mm256_add_epi16(_mm256_mullo_epi16(e16, _mm256_set1_epi16(153)), _mm256_set1_epi16(-4640));
    const __m256i ge = _mm256_sub_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(e16, _mm256_set1_epi16(48)), _mm256_set1_epi16(8160)),
        _mm256_mullo_epi16(u16, _mm256_set1_epi16(100)));
    const __m256i be = _mm256_add_epi16(_mm256_slli_epi16(u16, 2), _mm256_set1_epi16(-32));
    const __m256i bo = _mm256_add_epi16(_mm256_slli_epi16(u16, 1), _mm256_set1_epi16(-276));
    rgba_pixels(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x))),
                e16, re, ge, bo, be, o0 + std::size_t{x} * 4);
    rgba_pixels(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x))),
                e16, re, ge, bo, be, o1 + std::size_t{x} * 4);
  }
  return x;
}

// Eight pixels at a time with the same integer formulas: every product pair
// is one 16-bit multiply-add into 32 bits, so nothing is narrowed before the
// shift, and the final pack saturates to 0..255 as the clamp does. Returns the
// number of pixels done; the caller finishes the row.
std::uint32_t rgba_row_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                            std::uint8_t* o, std::uint32_t width) {
  std::uint32_t x = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i k_r = _mm_set1_epi32(coef_pair(298, 409));
  const __m128i k_gu = _mm_set1_epi32(coef_pair(298, -100));
  const __m128i k_ge = _mm_set1_epi32(coef_pair(-208, 8160));
  const __m128i k_b = _mm_set1_epi32(coef_pair(298, 516));
  const __m128i r_add = _mm_set1_epi32(-4640);
  const __m128i b_add = _mm_set1_epi32(-70688);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(255));
  for (; x + 8 <= width; x += 8) {
    std::uint32_t u4, v4;
    std::memcpy(&u4, u + x / 2, 4);
    std::memcpy(&v4, v + x / 2, 4);
    const __m128i y16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero);
    __m128i u8 = _mm_cvtsi32_si128(static_cast<int>(u4));
    __m128i v8 = _mm_cvtsi32_si128(static_cast<int>(v4));
    const __m128i u16 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(u8, u8), zero);
    const __m128i e16 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi8(v8, v8), zero), c128);
    auto channel = [&](const __m128i lo, const __m128i hi) {
      return _mm_packus_epi16(_mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8)), zero);
    };
    const __m128i ye_lo = _mm_unpacklo_epi16(y16, e16), ye_hi = _mm_unpackhi_epi16(y16, e16);
    const __m128i yu_lo = _mm_unpacklo_epi16(y16, u16), yu_hi = _mm_unpackhi_epi16(y16, u16);
    const __m128i e1_lo = _mm_unpacklo_epi16(e16, one), e1_hi = _mm_unpackhi_epi16(e16, one);
    const __m128i r = channel(_mm_add_epi32(_mm_madd_epi16(ye_lo, k_r), r_add),
                              _mm_add_epi32(_mm_madd_epi16(ye_hi, k_r), r_add));
    const __m128i g =
        channel(_mm_add_epi32(_mm_madd_epi16(yu_lo, k_gu), _mm_madd_epi16(e1_lo, k_ge)),
                _mm_add_epi32(_mm_madd_epi16(yu_hi, k_gu), _mm_madd_epi16(e1_hi, k_ge)));
    const __m128i b = channel(_mm_add_epi32(_mm_madd_epi16(yu_lo, k_b), b_add),
                              _mm_add_epi32(_mm_madd_epi16(yu_hi, k_b), b_add));
    const __m128i rg = _mm_unpacklo_epi8(r, g);
    const __m128i ba = _mm_unpacklo_epi8(b, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{x} * 4),
                     _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{x} * 4 + 16),
                     _mm_unpackhi_epi16(rg, ba));
  }
  return x;
}

#else

bool cpu_has_avx2() {
  return false;
}
std::uint32_t i420_rows_avx2(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                             std::uint8_t*, std::uint8_t*, std::uint32_t, bool, bool) {
  return 0;
}
std::uint32_t rgba_row_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                            std::uint8_t*, std::uint32_t) {
  return 0;
}
std::uint32_t rgba_row_sse2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                            std::uint8_t*, std::uint32_t) {
  return 0;
}
std::uint32_t rgba_rows_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                             const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint32_t) {
  return 0;
}

#endif

}  // namespace qev::media::impl
