// The network interpreter. Built without floating-point contraction so every
// product is rounded before the sum, the same in every build.
#include <algorithm>
#include <cmath>

#include "effect/effect_ops.hpp"

namespace qev::media::impl {
namespace {

[[noreturn]] void fault(const char* what) { throw EffectFault(what); }

// Returns a reference into the model, so it sees whatever the slot holds at that moment, including
// the empty placeholder that evaluate() leaves in the slot being written.
const std::vector<float>& slot(const SegmentationModel& m, std::uint32_t i) {
  if (i >= m.slots.size()) fault("tensor index outside the slots");
  return m.slots[i];
}

// Computes out = bias + weights * in for each pixel, with k input floats and n output floats per
// pixel. Weights come in blocks of 8 output channels as packed by make_matrix_layer, which also
// guarantees that n is a multiple of 8. With n = 16 and k = 3, block 1 starts at packed[24] and
// fills channels 8 to 15 of every pixel.
void apply_matrix(const MatrixLayer& layer, std::span<const float> in, std::span<float> out) {
  const std::size_t n = layer.n, k = layer.k;
  if (n == 0) return;
  const std::size_t pixels = out.size() / n;
  // The pixel count follows from the output length. Dividing the input length by k avoids a
  // product that could wrap, and max() keeps k = 0 from dividing by zero.
  if (in.size() / std::max<std::size_t>(k, 1) < pixels && k > 0) fault("matrix input too short");
  if (layer.bias.size() < n || layer.packed.size() < n * k) fault("matrix weights too short");
  for (std::size_t b = 0; b < n / 8; ++b) {
    const float* w = layer.packed.data() + b * k * 8;
    const float* bias = layer.bias.data() + b * 8;
    std::size_t p = 0;
    // Four pixels share each row of 8 weights while it is at hand. The tail loop below takes the
    // remaining zero to three pixels and adds in the same order, bias first and then features
    // ascending, so a pixel's result does not depend on which loop handled it.
    for (; p + 4 <= pixels; p += 4) {
      float acc[4][8];
      for (auto& a : acc) std::copy(bias, bias + 8, a);
      for (std::size_t f = 0; f < k; ++f) {
        const float* wf = w + f * 8;
        for (std::size_t q = 0; q < 4; ++q) {
          const float x = in[(p + q) * k + f];
          for (std::size_t m = 0; m < 8; ++m) acc[q][m] = acc[q][m] + x * wf[m];
        }
      }
      for (std::size_t q = 0; q < 4; ++q) std::copy(acc[q], acc[q] + 8, &out[(p + q) * n + b * 8]);
    }
    for (; p < pixels; ++p) {
      float acc[8];
      std::copy(bias, bias + 8, acc);
      for (std::size_t f = 0; f < k; ++f) {
        const float x = in[p * k + f];
        for (std::size_t m = 0; m < 8; ++m) acc[m] = acc[m] + x * w[f * 8 + m];
      }
      std::copy(acc, acc + 8, &out[p * n + b * 8]);
    }
  }
}

// Turns a convolution into a matrix product. Each output position gets one row of k floats in
// patch holding the input values under its kernel, and apply_matrix then treats the rows as
// pixels.
void run_window(const WindowKind& l, std::vector<float>& patch, std::span<const float> in,
                std::span<float> out) {
  const auto& p = l.window;
  const std::size_t k = l.matrix.k, ci = p.in_c;
  const std::size_t need = std::size_t{p.out_h} * p.out_w * k;
  // The loader sized patch for the largest window layer, so a smaller layer uses only its first
  // `need` floats.
  if (patch.size() < need) fault("patch buffer too short");
  if (in.size() < std::size_t{p.in_h} * p.in_w * ci) fault("window input too short");
  // Kernel cells outside the picture are never copied below, so they must already be zero to act
  // as padding. Without the fill, values left by the previous layer would enter the sums.
  std::fill(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(need), 0.0f);
  for (std::size_t oy = 0; oy < p.out_h; ++oy) {
    for (std::size_t ox = 0; ox < p.out_w; ++ox) {
      float* row = patch.data() + (oy * p.out_w + ox) * k;
      for (std::size_t ky = 0; ky < p.kernel_h; ++ky) {
        // Signed 64-bit arithmetic lets rows above the picture come out negative instead of
        // wrapping.
        const auto iy = static_cast<std::int64_t>(oy * p.stride_h + ky) - p.pad_top;
        if (iy < 0 || iy >= p.in_h) continue;
        // Valid kernel columns form one run.
        std::size_t kx0 = 0, kx1 = 0;
        // kx0 ends one past the last column left of the picture and kx1 one past the last column
        // inside it. With kernel_w 3, pad_left 1 and ox 0, ix runs -1, 0, 1, giving kx0 = 1 and
        // kx1 = 3, so two columns are copied.
        for (std::size_t kx = 0; kx < p.kernel_w; ++kx) {
          const auto ix = static_cast<std::int64_t>(ox * p.stride_w + kx) - p.pad_left;
          if (ix < 0) kx0 = kx + 1;
          if (ix >= 0 && ix < p.in_w) kx1 = kx + 1;
        }
        if (kx1 <= kx0) continue;
        const auto ix0 = static_cast<std::int64_t>(ox * p.stride_w + kx0) - p.pad_left;
        const float* src = in.data() + (static_cast<std::size_t>(iy) * p.in_w + ix0) * ci;
        // The copy must end inside this position's own row of k floats, or it would spill into the
        // next position's row.
        if ((ky * p.kernel_w + kx1) * ci > k) fault("window patch row too short");
        std::copy(src, src + (kx1 - kx0) * ci, row + (ky * p.kernel_w + kx0) * ci);
      }
    }
  }
  apply_matrix(l.matrix, std::span<const float>(patch.data(), need), out);
}

// Each channel is filtered by its own kernel, with weights ordered by kernel row, kernel column
// and channel. Nothing mixes channels, so no patch is built: the output starts at the bias and
// kernel cells outside the picture are skipped, which equals zero padding.
void run_depthwise(const DepthwiseKind& l, std::span<const float> in, std::span<float> out) {
  const auto& p = l.window;
  const std::size_t c = l.bias.size();
  if (c != p.in_c) fault("depthwise channels differ");
  if (out.size() < std::size_t{p.out_h} * p.out_w * c) fault("depthwise output too short");
  if (in.size() < std::size_t{p.in_h} * p.in_w * c) fault("depthwise input too short");
  if (l.weights.size() < std::size_t{p.kernel_h} * p.kernel_w * c) fault("depthwise weights");
  for (std::size_t oy = 0; oy < p.out_h; ++oy) {
    for (std::size_t ox = 0; ox < p.out_w; ++ox) {
      float* o = out.data() + (oy * p.out_w + ox) * c;
      std::copy(l.bias.begin(), l.bias.end(), o);
      for (std::size_t ky = 0; ky < p.kernel_h; ++ky) {
        const auto iy = static_cast<std::int64_t>(oy * p.stride_h + ky) - p.pad_top;
        if (iy < 0 || iy >= p.in_h) continue;
        for (std::size_t kx = 0; kx < p.kernel_w; ++kx) {
          const auto ix = static_cast<std::int64_t>(ox * p.stride_w + kx) - p.pad_left;
          if (ix < 0 || ix >= p.in_w) continue;
          const float* x = in.data() + (static_cast<std::size_t>(iy) * p.in_w + ix) * c;
          const float* w = l.weights.data() + (ky * p.kernel_w + kx) * c;
          for (std::size_t ch = 0; ch < c; ++ch) o[ch] = o[ch] + x[ch] * w[ch];
        }
      }
    }
  }
}

// Two neighbouring source indices along one axis and the weight f given to the second.
struct Axis {
  std::uint32_t i0, i1;
  float f;
};

// Maps output index i to a source position on an axis of n samples, where n must be at least 1.
// With n = 2, s = 0.5, half set and i = 1, t = 1.5 * 0.5 - 0.5 = 0.25, so samples 0 and 1 blend
// with f = 0.25. For i = 3, t = 1.25 and both indices are 1, so the edge value repeats.
Axis axis(std::uint32_t i, std::uint32_t n, float s, bool half) {
  const float fi = static_cast<float>(i);
  const float t = half ? std::max((fi + 0.5f) * s - 0.5f, 0.0f) : fi * s;
  // Converting NaN or a float beyond the 32-bit range to an integer is undefined, hence the zero
  // for NaN and the cap at 4e9.
  std::uint32_t i0 = std::isnan(t) ? 0 : static_cast<std::uint32_t>(std::min(std::floor(t), 4e9f));
  i0 = std::min(i0, n - 1);
  return {i0, std::min(i0 + 1, n - 1), t - static_cast<float>(i0)};
}

void run_resize(const ResizeKind& l, std::span<const float> in, std::span<float> out) {
  const std::size_t c = l.in_c;
  if (c == 0 || l.in_w == 0 || l.in_h == 0) fault("resize of an empty picture");
  const bool ac = l.align_corners != 0;
  // With aligned corners the scale is (in - 1) / (out - 1), so the last output sample lands on the
  // last input sample: 3 to 5 samples gives 0.5, and index 4 maps to 2. An output of one sample
  // keeps the plain ratio because out - 1 would be zero.
  const float a = (ac && l.out_w >= 2) ? 1.0f : 0.0f, b = (ac && l.out_h >= 2) ? 1.0f : 0.0f;
  const float sx = (static_cast<float>(l.in_w) - a) / (static_cast<float>(l.out_w) - a);
  const float sy = (static_cast<float>(l.in_h) - b) / (static_cast<float>(l.out_h) - b);
  const bool half = l.half_pixel_centers != 0;
  // Column positions are the same for every row, so they are computed once.
  std::vector<Axis> cols(l.out_w);
  for (std::uint32_t x = 0; x < l.out_w; ++x) cols[x] = axis(x, l.in_w, sx, half);
  std::size_t o = 0;
  auto p = [&](std::size_t y, std::size_t x, std::size_t ch) {
    const std::size_t i = (y * l.in_w + x) * c + ch;
    if (i >= in.size()) fault("resize source outside its input");
    return in[i];
  };
  for (std::uint32_t y = 0; y < l.out_h; ++y) {
    const Axis r = axis(y, l.in_h, sy, half);
    for (std::uint32_t x = 0; x < l.out_w; ++x) {
      // A short output ends the fill after the last whole pixel. As o advances by c only after
      // this test, the subtraction cannot wrap.
      if (out.size() - o < c) return;
      const Axis& q = cols[x];
      for (std::size_t ch = 0; ch < c; ++ch) {
        // Blends along x on the upper and lower source rows, then along y between the two results.
        const float top = p(r.i0, q.i0, ch) + (p(r.i0, q.i1, ch) - p(r.i0, q.i0, ch)) * q.f;
        const float bot = p(r.i1, q.i0, ch) + (p(r.i1, q.i1, ch) - p(r.i1, q.i0, ch)) * q.f;
        out[o++] = top + (bot - top) * r.f;
      }
    }
  }
}

// Doubles width and height: each input pixel yields a 2x2 block of single floats, each its own dot
// product over the c channels. Blocks do not overlap, so values are assigned, not accumulated.
// With w = 128, pixel 130 is y = 1, x = 2, and its group j = 3 goes to 3 * 256 + 4 + 1 = 773.
void run_transpose(const TransposeConvKind& l, std::span<const float> in, std::span<float> out) {
  const std::size_t c = l.c, w = l.in_w;
  if (c == 0 || w == 0) fault("transposed convolution of an empty picture");
  const std::size_t groups = std::min<std::size_t>(l.weights.size() / c, 4);
  for (std::size_t p = 0; p < in.size() / c; ++p) {
    const std::size_t y = p / w, x = p % w;
    for (std::size_t j = 0; j < groups; ++j) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c; ++ch) sum = sum + in[p * c + ch] * l.weights[j * c + ch];
      const std::size_t at = (2 * y + j / 2) * (2 * w) + 2 * x + j % 2;
      if (at >= out.size()) fault("transposed convolution writes past its output");
      out[at] = sum + l.bias;
    }
  }
}

// Dispatches on the layer's variant type. The final else takes whatever has no branch of its own,
// which is TransposeConvKind, so a new kind needs a branch above it.
void run_layer(const SegmentationModel& m, const SegmentationLayer& layer, std::vector<float>& patch,
               std::span<const float> in, std::span<float> out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MatrixKind>) {
          apply_matrix(k.matrix, in, out);
        } else if constexpr (std::is_same_v<K, WindowKind>) {
          run_window(k, patch, in, out);
        } else if constexpr (std::is_same_v<K, DepthwiseKind>) {
          run_depthwise(k, in, out);
        } else if constexpr (std::is_same_v<K, AddKind>) {
          const auto& b = slot(m, k.second);
          const std::size_t n = std::min({in.size(), b.size(), out.size()});
          for (std::size_t i = 0; i < n; ++i) out[i] = in[i] + b[i];
        } else if constexpr (std::is_same_v<K, MultiplyKind>) {
          // The second tensor holds one factor per channel, so its length gives the channel count
          // and the same factors apply to every pixel.
          const auto& s = slot(m, k.second);
          const std::size_t c = s.size();
          if (c == 0) fault("multiply by no channels");
          const std::size_t rows = std::min(in.size() / c, out.size() / c);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t ch = 0; ch < c; ++ch) out[r * c + ch] = in[r * c + ch] * s[ch];
        } else if constexpr (std::is_same_v<K, ReluKind>) {
          // The comparison is false for NaN, so a NaN input becomes zero.
          for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i)
            out[i] = in[i] > 0.0f ? in[i] : 0.0f;
        } else if constexpr (std::is_same_v<K, HardSwishKind>) {
          for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i) {
            // Computes x * clamp(x + 3, 0, 6) / 6: an input of 1 gives 4 / 6, about 0.667, and
            // inputs at or below -3 give zero.
            const float u = std::min(std::max(in[i] + 3.0f, 0.0f), 6.0f);
            out[i] = (u * in[i]) * 0.16666667f;
          }
        } else if constexpr (std::is_same_v<K, LogisticKind>) {
          for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i)
            out[i] = 1.0f / (std::exp(-in[i]) + 1.0f);
        } else if constexpr (std::is_same_v<K, MeanKind>) {
          // Averages each channel over the whole picture: sums first, then one multiplication by 1
          // / (h * w), with the product taken in 64 bits.
          const std::size_t c = k.c;
          if (c == 0) fault("mean of no channels");
          std::fill(out.begin(), out.end(), 0.0f);
          const std::size_t n = std::min(c, out.size());
          for (std::size_t g = 0; g < in.size() / c; ++g)
            for (std::size_t ch = 0; ch < n; ++ch) out[ch] = out[ch] + in[g * c + ch];
          const float r = 1.0f / static_cast<float>(std::uint64_t{k.h} * k.w);
          for (float& v : out) v = v * r;
        } else if constexpr (std::is_same_v<K, ResizeKind>) {
          run_resize(k, in, out);
        } else {
          run_transpose(k, in, out);
        }
      },
      layer.kind);
}

}  // namespace

// Copies input_picture into the input slot and runs the layers in stored order, each reading slots
// filled before it. Results stay in the slots, where the network's output is the one numbered
// output_tensor.
void evaluate(SegmentationModel& m) {
  auto& input = m.slots.at(m.input_tensor);
  if (input.size() != m.input_picture.size()) fault("input picture and input slot differ");
  std::copy(m.input_picture.begin(), m.input_picture.end(), input.begin());
  for (const auto& layer : m.layers) {
    if (layer.output >= m.slots.size() || layer.input >= m.slots.size()) fault("layer tensor");
    // The buffer is moved out so the layer can write it while reading other slots through a const
    // model, and moved back afterwards without reallocating. If a layer throws, its slot stays
    // empty.
    std::vector<float> out = std::move(m.slots[layer.output]);
    m.slots[layer.output] = {};
    // A layer reading its own output would see the empty placeholder.
    run_layer(m, layer, m.patch, m.slots[layer.input], out);
    m.slots[layer.output] = std::move(out);
  }
}

}  // namespace qev::media::impl
