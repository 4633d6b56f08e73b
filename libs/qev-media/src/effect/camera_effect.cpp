/*
 * Applies the chosen background to camera frames and makes a failure final. Loading returns a
 * CameraEffect in every case: style 0 passes frames through, and a model that does not load leaves
 * an effect that yields no pictures. The first failure in process drops the model, writes a
 * warning and calls the sink; later frames then return nothing. The camera picture is thus never
 * sent in place of a failed effect, and only a newly loaded effect works again.
 */
#include "qev/media/camera_effect.hpp"

#include <exception>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"
#include "qev/log/log.hpp"

namespace qev::media {
namespace {
constexpr std::string_view kLog = "qev_media::camera::effect";
}

std::string_view text(ModelLoadError e) {
  switch (e) {
    case ModelLoadError::FileDamaged: return "the file is damaged";
    case ModelLoadError::OperatorHasNoTensor: return "an operator has no tensor";
    case ModelLoadError::OperatorUnknown: return "an operator is unknown";
    case ModelLoadError::OperatorInputMissing: return "an operator input is missing";
    case ModelLoadError::LayerHasNoOptions: return "a layer has no options";
    case ModelLoadError::ElementLayerActivation: return "an element layer has an activation";
    case ModelLoadError::ElementLayerShapes: return "an element layer has unexpected shapes";
    case ModelLoadError::FilterShape: return "a filter has an unexpected shape";
    case ModelLoadError::WeightMissing: return "a weight is missing";
    case ModelLoadError::DepthwiseMultiplies: return "a depthwise layer multiplies its channels";
    case ModelLoadError::WindowNotPlainSame: return "a window layer is not plain SAME";
    case ModelLoadError::WindowNoStride: return "a window layer has no stride";
    case ModelLoadError::WindowUnexpectedOutput: return "a window layer has an unexpected output";
    case ModelLoadError::TensorNotPicture: return "a tensor is not a picture";
    case ModelLoadError::MatrixLayerSize: return "a matrix layer has an unexpected size";
    case ModelLoadError::MeanDoesNotCover: return "a mean does not cover the picture";
    case ModelLoadError::LastLayerSize: return "the last layer has an unexpected size";
    case ModelLoadError::ModelNotExpectedSize: return "the model is not the expected size";
    case ModelLoadError::LayerReadsNothing: return "a layer reads a value nothing writes";
    case ModelLoadError::TensorOutOfRange: return "a layer names a tensor the model lacks";
    case ModelLoadError::LayerTooLarge: return "a layer is too large";
  }
  // Reached only by a value outside the listed errors. With no default case, compilers can warn
  // when a new error lacks its text.
  return "unknown";
}

std::string display_text(ModelLoadError e) {
  return "the segmentation model does not load: " + std::string(text(e));
}

CameraEffect::CameraEffect() = default;
CameraEffect::CameraEffect(CameraEffect&&) noexcept = default;
CameraEffect& CameraEffect::operator=(CameraEffect&&) noexcept = default;
CameraEffect::~CameraEffect() = default;

CameraEffect CameraEffect::load(std::uint32_t style,
                                std::shared_ptr<const BackgroundFailedSink> sink) {
  // Style 0 needs no model, so the embedded one is not even parsed.
  if (style == 0) {
    CameraEffect e;
    e.sink_ = std::move(sink);
    return e;
  }
  return load_from(embedded_segmentation_model(), style, std::move(sink));
}

CameraEffect CameraEffect::load_from(std::span<const std::uint8_t> model, std::uint32_t style,
                                     std::shared_ptr<const BackgroundFailedSink> sink) {
  CameraEffect e;
  // The sink must be in place before the model loads, because a failing load already calls it.
  // That call happens before the caller has received the effect.
  e.sink_ = std::move(sink);
  e.style_ = style;
  if (style == 0) return e;
  auto loaded = impl::load_model(model);
  if (!loaded) {
    const std::string error = display_text(loaded.error());
    e.fail(&error);
    return e;
  }
  e.model_ = std::move(loaded).value();
  return e;
}

// A load error is passed as text; null means that a frame failed.
void CameraEffect::fail(const std::string* load_error) {
  // The missing model is the lasting mark of failure that process() checks.
  model_.reset();
  if (load_error) {
    QEV_WARN(kLog).text("error", *load_error).msg("camera background unavailable");
  } else {
    QEV_WARN(kLog).msg("camera background failed; no picture is sent");
  }
  // Both the pointer and the function it holds may be empty. The call runs on the thread that is
  // loading or processing.
  if (sink_ && *sink_) (*sink_)();
}

std::optional<FrameImage> CameraEffect::process(const FrameImage& frame) {
  if (style_ == 0) return frame;
  // The failure was reported when it happened, so later frames neither log nor call the sink
  // again.
  if (!model_) return std::nullopt;
  std::optional<FrameImage> out;
  try {
    out = impl::compose_frame(*model_, frame, style_);
  } catch (const std::exception&) {
    out.reset();
  }
  // An empty result without an exception ends the effect too, so a single frame that is not
  // tightly packed I420 is enough.
  if (!out) fail(nullptr);
  return out;
}

}  // namespace qev::media
