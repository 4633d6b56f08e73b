/*
 * Turns one I420 frame into the finished picture: it samples the frame for the network, makes a
 * mask from the network's output, and mixes camera and backdrop plane by plane. compose_frame runs
 * the steps, which hand their results on through buffers in the SegmentationModel, so their order
 * matters and a model can serve one frame at a time. The mask can be used for two frames in a row,
 * while the backdrop step runs for each frame.
 */
#include <algorithm>
#include <cmath>

#include "effect/effect_ops.hpp"

namespace qev::media::impl {

// Chroma sizes round up, so a 5x5 picture has planes of 25, 9 and 9 bytes.
void PlaneSet::resize(std::uint32_t width, std::uint32_t height) {
  const std::size_t cw = width - width / 2;
  const std::size_t ch = height - height / 2;
  planes[0].resize(std::size_t{width} * height);
  planes[1].resize(cw * ch);
  planes[2].resize(cw * ch);
}

// Works in two passes: each source row is stretched to the new width in scratch, still in 8.8,
// then pairs of scratch rows are mixed into bytes.
void resize_plane(std::span<const std::uint16_t> src, std::uint32_t sw, std::uint32_t sh,
                  std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh,
                  std::vector<std::uint16_t>& scratch) {
  if (sw == 0 || dw == 0) throw EffectFault("resize of an empty plane");
  scratch.assign(std::size_t{sh} * dw, 0);
  const float xs = static_cast<float>(sw) / static_cast<float>(dw);
  // Rows that src is too short to supply stay zero in scratch.
  const std::size_t rows = std::min<std::size_t>(sh, src.size() / sw);
  for (std::uint32_t j = 0; j < dw; ++j) {
    // Lines up pixel centres. From 2 to 4 columns, the outputs sit at 0 (raised from -0.25), 0.25,
    // 0.75 and 1.25 in the source.
    const float s = std::max(0.0f, (static_cast<float>(j) + 0.5f) * xs - 0.5f);
    const std::uint32_t t = std::min(static_cast<std::uint32_t>(s), sw - 1);
    const std::uint32_t t1 = std::min(t + 1, sw - 1);
    // The weight of the right neighbour in 256ths: position 0.25 gives 64. At the last column t1
    // equals t, so the weight has no effect.
    const auto f = static_cast<std::uint32_t>((s - static_cast<float>(t)) * 256.0f);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint16_t* row = src.data() + r * sw;
      scratch[r * dw + j] = static_cast<std::uint16_t>(((256 - f) * row[t] + f * row[t1]) >> 8);
    }
  }
  if (sh == 0) return;
  const float ys = static_cast<float>(sh) / static_cast<float>(dh);
  const std::size_t out_rows = std::min<std::size_t>(dh, dst.size() / dw);
  for (std::size_t j = 0; j < out_rows; ++j) {
    const float s = std::max(0.0f, (static_cast<float>(j) + 0.5f) * ys - 0.5f);
    const std::uint32_t t = std::min(static_cast<std::uint32_t>(s), sh - 1);
    const std::uint32_t t1 = std::min(t + 1, sh - 1);
    const auto g = static_cast<std::uint32_t>((s - static_cast<float>(t)) * 256.0f);
    const std::uint16_t* a = scratch.data() + std::size_t{t} * dw;
    const std::uint16_t* b = scratch.data() + std::size_t{t1} * dw;
    std::uint8_t* out = dst.data() + j * dw;
    for (std::uint32_t k = 0; k < dw; ++k) {
      // The 8.8 values times 256ths carry 16 fraction bits, and 32768 is the half that rounds
      // them.
      const std::uint32_t v = ((256 - g) * a[k] + g * b[k] + 32'768) >> 16;
      // Needed at the top end: 65535 rounds to 256, which would wrap to 0 in a byte.
      out[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, v));
    }
  }
}

// Takes luma as stored and chroma already centred on 0. Luma 16 maps to 0 and 235 to 1; results
// outside the range are clamped.
Cell yuv_to_rgb(float y, float u, float v) {
  const float l = (y - 16.0f) * 1.164383f;
  auto unit = [](float c) { return std::clamp(c / 255.0f, 0.0f, 1.0f); };
  return {unit(l + 1.596027f * v), unit(l - 0.391762f * u - 0.812968f * v),
          unit(l + 2.017232f * u)};
}

void prepare_input(SegmentationModel& model, std::span<const std::uint8_t> y,
                   std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                   std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width, h = height, cw = width - width / 2;
  // Checks each read, so a plane shorter than the frame size implies raises an error instead of
  // being read past its end.
  auto at = [](std::span<const std::uint8_t> p, std::uint64_t i) -> std::uint32_t {
    if (i >= p.size()) throw EffectFault("mask input outside the frame");
    return p[i];
  };
  float* out = model.input_picture.data();
  if (model.input_picture.size() != kNetCells * 3) throw EffectFault("input picture size");
  for (std::uint64_t r = 0; r < kNetHeight; ++r) {
    // The source row under the centre of network row r: with h = 720, row 0 reads luma rows 2 and
    // 3 and chroma row 1. Columns work the same way.
    const std::uint64_t y0 = (2 * r + 1) * h / 288;
    // Stays on the last row when the block would cross the bottom edge.
    const std::uint64_t y1 = std::min(y0 + 1, h - 1);
    const std::uint64_t cr = (2 * r + 1) * h / 576;
    for (std::uint64_t c = 0; c < kNetWidth; ++c) {
      const std::uint64_t x0 = (2 * c + 1) * w / 512;
      const std::uint64_t x1 = std::min(x0 + 1, w - 1);
      const std::uint64_t cc = (2 * c + 1) * w / 1024;
      const std::uint32_t sum =
          at(y, y0 * w + x0) + at(y, y0 * w + x1) + at(y, y1 * w + x0) + at(y, y1 * w + x1);
      const float uu = static_cast<float>(at(u, cr * cw + cc)) - 128.0f;
      const float vv = static_cast<float>(at(v, cr * cw + cc)) - 128.0f;
      // The factor 0.25 makes the sum of the 2x2 luma block its average.
      const Cell rgb = yuv_to_rgb(static_cast<float>(sum) * 0.25f, uu, vv);
      float* px = out + (r * kNetWidth + c) * 3;
      px[0] = rgb.r;
      px[1] = rgb.g;
      px[2] = rgb.b;
    }
  }
}

void make_mask(SegmentationModel& model, std::span<const float> p, std::uint32_t width,
               std::uint32_t height) {
  if (p.size() < kNetCells || model.smoothed_output.size() < kNetCells ||
      model.coarse_mask.size() < kNetCells)
    throw EffectFault("network output too short");
  const int rows = kNetHeight, cols = kNetWidth;
  // One row of a 1-2-1 filter, with the edge columns repeated. The loop below applies the same
  // weights to the rows, which gives a total of 16 and explains the 1/16.
  auto n = [&](int q, int c) {
    const int l = std::max(c - 1, 0), r = std::min(c + 1, cols - 1);
    const float* row = p.data() + static_cast<std::size_t>(q) * cols;
    return 2.0f * row[c] + row[l] + row[r];
  };
  for (int r = 0; r < rows; ++r) {
    const int up = std::max(r - 1, 0), down = std::min(r + 1, rows - 1);
    for (int c = 0; c < cols; ++c) {
      const float s = (1.0f / 16.0f) * (n(up, c) + n(down, c) + 2.0f * n(r, c));
      const std::size_t i = static_cast<std::size_t>(r) * cols + c;
      model.smoothed_output[i] = s;
      // Output up to 0.4 is pure backdrop and from 0.9 pure camera, with a straight ramp between:
      // 0.65 gives 32640, which is 127.5 in 8.8. Full scale is 255 * 256 = 65280.
      const float m = 65'280.0f * std::clamp((s - 0.4f) * 2.0f, 0.0f, 1.0f);
      model.coarse_mask[i] = static_cast<std::uint16_t>(std::min(65'535.0f, m));
    }
  }
  const std::uint32_t cw = width - width / 2, ch = height - height / 2;
  auto& planes = model.mask_planes.planes;
  model.mask_planes.resize(width, height);
  resize_plane(model.coarse_mask, kNetWidth, kNetHeight, planes[0], width, height,
               model.resize_scratch);
  resize_plane(model.coarse_mask, kNetWidth, kNetHeight, planes[1], cw, ch, model.resize_scratch);
  if (planes[1].size() != planes[2].size()) throw EffectFault("chroma mask sizes differ");
  // Both chroma planes have the same size, so the second mask is a copy and not another resize.
  std::copy(planes[1].begin(), planes[1].end(), planes[2].begin());
  // Set after the last check that can throw; compose_frame trusts these two fields when it reuses
  // the mask.
  model.mask_valid = true;
  model.mask_size = {width, height};
}

// Appends to out, so calls must come in the plane order Y, U, V.
void blend_plane(std::span<const std::uint8_t> camera, std::span<const std::uint8_t> backdrop,
                 std::span<const std::uint8_t> mask, std::vector<std::uint8_t>& out) {
  const std::size_t n = std::min({camera.size(), backdrop.size(), mask.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // Stretches 0..255 to 0..256 so that a full mask gives exactly the camera value: 255 becomes
    // 256, 128 becomes 129, and 127 stays.
    const std::uint32_t a = mask[i] + (mask[i] >> 7);
    out.push_back(static_cast<std::uint8_t>((a * camera[i] + (256 - a) * backdrop[i]) >> 8));
  }
}

std::optional<FrameImage> compose_frame(SegmentationModel& model, const FrameImage& frame,
                                        std::uint32_t style) {
  // Rejected before the model is touched. The steps below index rows by width, so padded rows
  // would shift the picture.
  if (frame.layout() != PixelLayout::I420 || frame.stride() != frame.width()) return std::nullopt;
  const auto y = frame.plane(0), u = frame.plane(1), v = frame.plane(2);
  if (!y || !u || !v) return std::nullopt;
  const std::uint32_t w = frame.width(), h = frame.height();

  // The wrap point is even, so odd and even frames keep alternating when 9999 goes to 0.
  model.frame_counter = (model.frame_counter + 1) % 10'000;
  // Odd counts reuse the last mask, which saves a network run. The first frame, or one of a new
  // size, runs the network whatever its count.
  const bool reuse = model.mask_valid && model.mask_size == Size{w, h} && (model.frame_counter & 1);
  if (!reuse) {
    prepare_input(model, y->bytes, u->bytes, v->bytes, w, h);
    evaluate(model);
    if (model.output_tensor >= model.slots.size()) throw EffectFault("no output slot");
    make_mask(model, model.slots[model.output_tensor], w, h);
  }
  build_backdrop(model, frame, style, model.frame_counter);

  std::vector<std::uint8_t> out;
  out.reserve(y->bytes.size() + 2 * u->bytes.size());
  const auto& m = model.mask_planes.planes;
  const auto& b = model.backdrop_planes.planes;
  blend_plane(y->bytes, b[0], m[0], out);
  blend_plane(u->bytes, b[1], m[1], out);
  blend_plane(v->bytes, b[2], m[2], out);
  // The result keeps the capture time of the camera frame, so the effect does not shift its
  // timing.
  auto made = FrameImage::make(w, h, PixelLayout::I420, w, frame.captured_at(), std::move(out));
  if (!made) return std::nullopt;
  return std::move(made).value();
}

}  // namespace qev::media::impl
