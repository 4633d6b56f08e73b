#pragma once
// Picture operations behind the frame hub: I420 plane views, packed I420 from
// BGRA/RGBA/NV12, area/bilinear resampling and I420 to RGBA. Every result is
// bit-exact: integer arithmetic with fixed rounding, the same on every build.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qev/media/frame_image.hpp"

namespace qev::media {

struct Plane {
  std::span<const std::uint8_t> bytes;  // available bytes from the first row
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct I420Planes {
  Plane y, u, v;
};

// Y, then U, then V, rows packed without gaps.
struct PackedI420 {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Bytes of a packed I420 picture of this size (saturating).
std::uint64_t packed_i420_size(std::uint32_t width, std::uint32_t height);

// x1 and y1 are exclusive; chroma uses the same rectangle halved.
struct SourceRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Per output position: the taps' first source index, count and offset into
// `weights`; weights have 15 fractional bits and add up to 32768.
struct ResampleWeights {
  struct Tap {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
  };
  std::vector<Tap> taps;
  std::vector<std::uint32_t> weights;
};

// Buffers reused between calls; grow to the largest size seen.
struct ScaleScratch {
  std::vector<std::uint16_t> intermediate;
  std::vector<std::uint32_t> accumulator;
  std::vector<std::uint8_t> staging;  // the scaled I420 picture of an RGBA packet
};

// The planes of a picture: its packed copy when there is one, else the
// picture itself when it is I420 with a buffer long enough for its stride.
std::optional<I420Planes> plane_layout(const FrameImage& image, const PackedI420* packed);

// Packed I420 of a BGRA, RGBA or NV12 picture (BT.601 limited range); nothing
// for an I420 picture, which is read in place.
std::optional<PackedI420> to_packed_i420(const FrameImage& image);
// The same into `out`, reusing its bytes: a buffer of the right size is
// written over without being cleared first. False for an I420 picture.
bool to_packed_i420_into(const FrameImage& image, PackedI420& out);

ResampleWeights build_resample_weights(double start, double end, std::uint32_t source_length,
                                       std::uint32_t output_length);

class Scaler {
 public:
  // Writes nothing when a size is 0, a buffer is too short or the clamped
  // rectangle is empty. Output rows are out_w bytes apart.
  static void resample_plane(const Plane& source, SourceRect rect, std::span<std::uint8_t> out,
                             std::uint32_t out_w, std::uint32_t out_h, ScaleScratch& scratch);
  // `out` must be exactly the packed I420 size of out_w x out_h.
  static void scale_i420(const I420Planes& source, SourceRect rect, std::uint32_t out_w,
                         std::uint32_t out_h, std::span<std::uint8_t> out, ScaleScratch& scratch);
};

// `i420` is a packed picture (Y, U, V); `out` must be exactly width*height*4.
void i420_to_rgba_into(std::span<const std::uint8_t> i420, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> out);
std::vector<std::uint8_t> i420_to_rgba(const PackedI420& picture);

}  // namespace qev::media
