#pragma once
// Vector rows of the I420 conversions. Each computes exactly the plain
// formulas of convert.cpp (integer multiply-adds that never narrow before a
// shift) for as many pixels as fit its width and returns how many it did; the
// caller finishes the row with the plain loop.
#include <cstdint>

namespace qev::media::impl {

bool cpu_has_avx2();

// Luma of both rows and their chroma from one pass over a row pair of
// four-byte pixels (`rgba` when red comes first); `y1` may be `y0` where the
// pair is one row twice. Returns the pixels done in each row (whole sixteens).
// Without `luma` only the chroma is written.
std::uint32_t i420_rows_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                             std::uint32_t width, bool rgba, bool luma = true);

// One RGBA row from its luma row and chroma rows; returns the pixels written.
std::uint32_t rgba_row_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                            std::uint8_t* out, std::uint32_t width);
// Two RGBA rows that share their chroma rows; returns the pixels written in each.
std::uint32_t rgba_rows_avx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                             const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1,
                             std::uint32_t width);
std::uint32_t rgba_row_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                            std::uint8_t* out, std::uint32_t width);

}  // namespace qev::media::impl
