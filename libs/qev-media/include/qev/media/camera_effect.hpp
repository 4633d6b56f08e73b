#pragma once
// The camera background effect of one capture session: a person mask from the
// built-in segmentation network, blended over a blurred or drawn backdrop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qev/media/frame_image.hpp"

namespace qev::media {

namespace impl {
struct SegmentationModel;
}

// Why the segmentation model does not load.
enum class ModelLoadError : std::uint8_t {
  FileDamaged,
  OperatorHasNoTensor,
  OperatorUnknown,
  OperatorInputMissing,
  LayerHasNoOptions,
  ElementLayerActivation,
  ElementLayerShapes,
  FilterShape,
  WeightMissing,
  DepthwiseMultiplies,
  WindowNotPlainSame,
  WindowNoStride,
  WindowUnexpectedOutput,
  TensorNotPicture,
  MatrixLayerSize,
  MeanDoesNotCover,
  LastLayerSize,
  ModelNotExpectedSize,
  LayerReadsNothing,
  TensorOutOfRange,
  LayerTooLarge,
};
// The reason alone, e.g. "the file is damaged".
std::string_view text(ModelLoadError e);
// "the segmentation model does not load: " and the reason.
std::string display_text(ModelLoadError e);

// Told once when the effect cannot run (model refused or a frame failed).
using BackgroundFailedSink = std::function<void()>;

// Style indices of media.cameraBackgroundStyle.
enum class BackgroundStyle : std::uint32_t {
  None = 0, SoftBlur = 1, Ovidra = 2, Fjord = 3, Lyng = 4, Paper = 5, ArcticNight = 6, CabinGlow = 7
};

class CameraEffect {
 public:
  // Style 0 reads nothing. Otherwise loads the built-in model; a refusal is
  // logged and told to the sink, and the effect then holds no model.
  static CameraEffect load(std::uint32_t style, std::shared_ptr<const BackgroundFailedSink> sink);
  // The same from given model bytes.
  static CameraEffect load_from(std::span<const std::uint8_t> model, std::uint32_t style,
                                std::shared_ptr<const BackgroundFailedSink> sink);

  CameraEffect(CameraEffect&&) noexcept;
  CameraEffect& operator=(CameraEffect&&) noexcept;
  ~CameraEffect();

  bool has_model() const { return model_ != nullptr; }
  std::uint32_t style() const { return style_; }

  // Style 0 passes the frame on. Otherwise the composed frame, or none when
  // there is no model or the frame failed; a failure drops the model, logs and
  // tells the sink once.
  std::optional<FrameImage> process(const FrameImage& frame);

 private:
  CameraEffect();
  // A load refusal when `load_error` is set, else a failed frame.
  void fail(const std::string* load_error);
  std::unique_ptr<impl::SegmentationModel> model_;
  std::shared_ptr<const BackgroundFailedSink> sink_;
  std::uint32_t style_ = 0;
};

// The model file built into the program; empty when the build had none.
std::span<const std::uint8_t> embedded_segmentation_model();

}  // namespace qev::media
