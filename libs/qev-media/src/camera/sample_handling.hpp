#pragma once
// One capture's handling of the samples its device delivers: reader status,
// layout changes, pacing to the requested rate, conversion, the live notice,
// the background effect and delivery. Runs on the camera worker thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qev/media/camera.hpp"
#include "qev/media/frame_hub.hpp"
#include "qev/media/pacing.hpp"

namespace qev::media::impl {

// A background effect: the composed frame, or nothing when it fails. No
// effect at all (style other than 0) means the effect could not be set up.
using CameraEffectFn = std::function<std::optional<FrameImage>(const FrameImage&)>;

enum class SampleState : std::uint8_t { Good, Lost, Failed };

struct SampleMessage {
  SampleState state = SampleState::Good;
  std::string failure;                                // with Failed
  std::optional<std::span<const std::uint8_t>> data;  // none: nothing was read this time
  std::optional<FrameLayout> new_layout;              // the device changed its format
};

class SampleHandler {
 public:
  SampleHandler(FrameLayout layout, std::uint32_t fps, std::uint32_t style,
                std::shared_ptr<MonotonicClock> clock, CameraFrameSink frame_sink,
                CameraNoticeSink status_sink, CameraEffectFn effect);

  // False once the capture has failed: read no more.
  bool on_sample(const SampleMessage& m);

  bool failed() const { return failed_; }
  bool delivered() const { return delivered_; }
  std::uint64_t dropped() const { return dropped_; }
  const FrameLayout& layout() const { return layout_; }

 private:
  void fail(CameraNotice n);
  void deliver(FrameImage frame);

  FrameLayout layout_;
  double target_fps_;
  std::uint32_t style_;
  std::shared_ptr<MonotonicClock> clock_;
  CameraFrameSink frame_sink_;
  CameraNoticeSink status_sink_;
  CameraEffectFn effect_;
  PaceCredit pace_;
  std::uint64_t dropped_ = 0;
  bool failed_ = false;
  bool delivered_ = false;
  bool effect_reported_ = false;
  std::uint32_t delivered_w_ = 0, delivered_h_ = 0;
};

}  // namespace qev::media::impl
