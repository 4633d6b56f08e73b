// The shape plan of an outgoing screen frame.
#include <algorithm>

#include "qev/capture/frame.hpp"
#include "qev/core/device.hpp"

namespace qev::capture {

using tavro::support::err;

// Settles once how images of one source size become output frames, then applies that plan to each
// image. plan_shape records both sizes and whether pixels must be resampled; shape_frame refuses
// an image whose size differs from the plan's source, so a new source size needs a new plan.
ShapePlan plan_shape(std::uint32_t width, std::uint32_t height) {
  const auto fitted = core::fit_capture_size(double(width), double(height), 1.0);
  const std::uint32_t longer = std::max(width, height);
  const std::uint32_t shorter = std::min(width, height);
  ShapePlan plan;
  plan.source_width = width;
  plan.source_height = height;
  plan.output_width = fitted.width;
  plan.output_height = fitted.height;
  // Sides are compared by length, so orientation does not matter: 2160x3840 needs no scaling,
  // while 3840x2161 does.
  plan.scale = width == 0 || height == 0 || longer > 3840 || shorter > 2160;
  return plan;
}

Result<CaptureImage, CaptureError> shape_frame(CaptureImage image, const ShapePlan& plan) {
  if (image.width() != plan.source_width || image.height() != plan.source_height)
    return err(CaptureError::msg("shape plan does not match the image"));
  if (plan.scale) {
    auto scaled = scale_capture_frame(image, plan.output_width, plan.output_height);
    if (!scaled) return err(CaptureError::too_large());
    return std::move(*scaled);
  }
  // Equal sizes pass through untouched; otherwise the crop starts at the top left and drops
  // surplus right columns and bottom rows.
  if (plan.output_width == image.width() && plan.output_height == image.height()) return image;
  auto cropped = image.crop(0, 0, plan.output_width, plan.output_height);
  if (!cropped) return err(CaptureError::msg("empty crop"));
  return std::move(*cropped);
}

}  // namespace qev::capture
