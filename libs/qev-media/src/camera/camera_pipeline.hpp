#pragma once
// The camera pipeline: the thread behind a camera control that starts,
// watches, retries and stops captures, and passes their frames on.
#include <memory>
#include <mutex>
#include <optional>

#include "control_shared.hpp"
#include "qev/media/camera_control.hpp"
#include "qev/media/pacing.hpp"
#include "qev/media/scaler.hpp"

namespace qev::media::impl {

// What the pipeline and every capture's sinks share.
struct PipelineShared {
  std::shared_ptr<MonotonicClock> clock;
  std::shared_ptr<ControlShared> control;

  std::mutex capture_mu;  // before state_mu, scratch_mu and the control's lock
  std::mutex state_mu;
  PaceCredit pace;
  double fps = 1;
  CameraStatus status = CameraStatus::of(CameraStatusKind::Off);
  std::uint64_t generation = 0;
  double max_downscale = 1;
  std::uint64_t last_activity = 0;
  bool sending = false;
  bool capture_failed = false;
  bool background_failed = false;
  // Whether the pipeline has taken the running capture's camera. Until then a
  // first picture keeps its live status back (`live_held`), so the owner never
  // sees a live camera without its name.
  bool camera_known = false;
  bool live_held = false;

  std::mutex scratch_mu;
  ScaleScratch scratch;

  bool has_preview() const { return control->outputs.preview.has_value(); }
};

// The frame and notice sinks of one capture.
struct CaptureContext {
  std::shared_ptr<PipelineShared> shared;
  std::uint64_t generation = 0;

  void on_frame(FrameImage f);
  void on_notice(const CameraNotice& n);
  void finish(const CameraStatus& s);
  // The live status `s` published (with the preview switched on), or held
  // back until the camera is known; under the capture lock, after the state lock.
  void publish_live(const CameraStatus& s);
};

// Size of a frame on the frame output: never below 160 x 120 through the
// reduction, never reduced more than `max_downscale`.
std::pair<std::uint32_t, std::uint32_t> delivery_size(std::uint32_t w, std::uint32_t h,
                                                      double max_downscale);

void camera_pipeline_main(const CameraBackendFactory& factory,
                          std::shared_ptr<ControlShared> control, WakeChannel& wake,
                          std::shared_ptr<MonotonicClock> clock, const PipelineConfig& config);

}  // namespace qev::media::impl
