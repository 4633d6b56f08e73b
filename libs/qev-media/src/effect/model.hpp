#pragma once
// The segmentation network, the mask buffers and the backdrop state of one
// capture session. Built complete by the loader; only its buffers change later.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace qev::media::impl {

// An indexing or length error inside the effect: the caller disables it.
struct EffectFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kNetWidth = 256;
inline constexpr std::uint32_t kNetHeight = 144;
inline constexpr std::size_t kNetCells = std::size_t{kNetWidth} * kNetHeight;

// Three byte planes shaped like an I420 picture.
struct PlaneSet {
  std::array<std::vector<std::uint8_t>, 3> planes;
  void resize(std::uint32_t width, std::uint32_t height);
};

struct MatrixLayer {
  std::vector<float> packed;  // blocks of 8 output channels, feature-major
  std::vector<float> bias;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
};

struct WindowParams {
  std::uint32_t in_h = 0, in_w = 0, in_c = 0;
  std::uint32_t out_h = 0, out_w = 0, out_c = 0;
  std::uint32_t kernel_h = 0, kernel_w = 0;
  std::uint32_t stride_h = 0, stride_w = 0;
  std::uint32_t pad_top = 0, pad_left = 0;
};

struct MatrixKind {
  MatrixLayer matrix;
};
struct WindowKind {
  MatrixLayer matrix;
  WindowParams window;
};
struct DepthwiseKind {
  std::vector<float> weights;
  std::vector<float> bias;
  WindowParams window;
};
struct AddKind {
  std::uint32_t second = 0;
};
struct MultiplyKind {
  std::uint32_t second = 0;
};
struct ReluKind {};
struct HardSwishKind {};
struct LogisticKind {};
struct MeanKind {
  std::uint32_t h = 0, w = 0, c = 0;
};
struct ResizeKind {
  std::uint32_t in_h = 0, in_w = 0, in_c = 0;
  std::uint32_t out_h = 0, out_w = 0, out_c = 0;
  std::uint8_t align_corners = 0;
  std::uint8_t half_pixel_centers = 0;
};
struct TransposeConvKind {
  std::vector<float> weights;  // 4 * c
  std::uint32_t in_h = 0, in_w = 0, c = 0;
  float bias = 0.0f;
};

using LayerKind = std::variant<MatrixKind, WindowKind, DepthwiseKind, AddKind, MultiplyKind,
                               ReluKind, HardSwishKind, LogisticKind, MeanKind, ResizeKind,
                               TransposeConvKind>;

struct SegmentationLayer {
  LayerKind kind;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct BackdropKey {
  std::uint32_t style = 0, width = 0, height = 0;
  bool operator==(const BackdropKey&) const = default;
};

struct Cell {
  float r = 0, g = 0, b = 0;
};

struct SegmentationModel {
  // The network.
  std::vector<SegmentationLayer> layers;
  std::vector<std::vector<float>> slots;  // one per tensor
  std::vector<float> patch;
  std::uint32_t input_tensor = 0;
  std::uint32_t output_tensor = 0;

  // Mask preparation.
  std::uint32_t frame_counter = 0;
  bool mask_valid = false;
  Size mask_size;
  // Sized by the loader once the network is complete.
  std::vector<float> input_picture;
  std::vector<float> smoothed_output;
  std::vector<std::uint16_t> coarse_mask;
  PlaneSet mask_planes;
  std::vector<std::uint16_t> resize_scratch;

  // Backdrop.
  PlaneSet backdrop_planes;
  std::optional<BackdropKey> backdrop_key;
  std::vector<Cell> cells;
  std::vector<Cell> blur_scratch;
  std::vector<std::uint16_t> cell_y, cell_u, cell_v;
  std::vector<std::uint16_t> plane_scratch;
  std::uint64_t blur_kernel_key = 0;
  std::optional<std::vector<float>> blur_kernel;
  Size star_size;
  std::optional<std::vector<std::pair<std::uint32_t, float>>> stars;
};

}  // namespace qev::media::impl
