#pragma once
// The size change of a send branch's raw frames, with GStreamer's own
// scaler as `videoscale` runs it by default (two-tap linear, no dithering,
// no colour conversion). libyuv's box filter at a reduction by a third
// leaves every third column and row of a different width, which moves with
// the picture: at a camera link's rate libvpx then drops frames of a moving
// picture it sends whole when `videoscale` made it. The integer taps of each
// output pixel sum to one exactly, so a flat picture stays flat.
#include <gst/video/video.h>

namespace rtc_bridge::impl {

class FrameScaler {
 public:
  FrameScaler() = default;
  ~FrameScaler();
  FrameScaler(const FrameScaler&) = delete;
  FrameScaler& operator=(const FrameScaler&) = delete;

  // Scales `in` into `out` (both I420, any strides); false when the sizes or
  // formats are not ones it scales. The converter is made again only when
  // the sizes change.
  bool scale(const GstVideoFrame& in, GstVideoFrame& out);

 private:
  GstVideoConverter* converter_ = nullptr;
  GstVideoInfo in_{}, out_{};
};

}  // namespace rtc_bridge::impl
