/*
 * Resizes I420 frames through one cached GStreamer converter. A call refuses other formats, builds
 * a converter when the format or size on either side differs from the pair it was built for, and
 * then writes into the output frame the caller has mapped. The converter and the two stored infos
 * are kept between calls without a lock, so calls on one object must not overlap.
 */
#include "media/frame_scaler.hpp"

namespace rtc_bridge::impl {

FrameScaler::~FrameScaler() {
  if (converter_) gst_video_converter_free(converter_);
}

namespace {

bool same_size(const GstVideoInfo& a, const GstVideoInfo& b) {
  return GST_VIDEO_INFO_FORMAT(&a) == GST_VIDEO_INFO_FORMAT(&b) &&
         GST_VIDEO_INFO_WIDTH(&a) == GST_VIDEO_INFO_WIDTH(&b) &&
         GST_VIDEO_INFO_HEIGHT(&a) == GST_VIDEO_INFO_HEIGHT(&b);
}

}  // namespace

bool FrameScaler::scale(const GstVideoFrame& in, GstVideoFrame& out) {
  if (GST_VIDEO_FRAME_FORMAT(&in) != GST_VIDEO_FORMAT_I420 ||
      GST_VIDEO_FRAME_FORMAT(&out) != GST_VIDEO_FORMAT_I420)
    return false;
  // Strides are not compared, as each frame brings its own: 640x480 with a new stride keeps the
  // converter, 640x480 to 320x240 replaces it.
  if (!converter_ || !same_size(in_, in.info) || !same_size(out_, out.info)) {
    if (converter_) gst_video_converter_free(converter_);
    // videoscale's defaults: one thread, as the encoder's own thread scales.
    GstStructure* options = gst_structure_new(
        "options", GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD,
        GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_RESAMPLER_OPT_MAX_TAPS, G_TYPE_INT, 2,
        GST_VIDEO_CONVERTER_OPT_DITHER_METHOD, GST_TYPE_VIDEO_DITHER_METHOD, GST_VIDEO_DITHER_NONE,
        GST_VIDEO_CONVERTER_OPT_CHROMA_MODE, GST_TYPE_VIDEO_CHROMA_MODE, GST_VIDEO_CHROMA_MODE_NONE,
        GST_VIDEO_CONVERTER_OPT_MATRIX_MODE, GST_TYPE_VIDEO_MATRIX_MODE, GST_VIDEO_MATRIX_MODE_NONE,
        GST_VIDEO_CONVERTER_OPT_GAMMA_MODE, GST_TYPE_VIDEO_GAMMA_MODE, GST_VIDEO_GAMMA_MODE_NONE,
        GST_VIDEO_CONVERTER_OPT_PRIMARIES_MODE, GST_TYPE_VIDEO_PRIMARIES_MODE,
        GST_VIDEO_PRIMARIES_MODE_NONE, GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, 1u, nullptr);
    in_ = in.info;
    out_ = out.info;
    // On failure converter_ stays null, so the next call tries again even though in_ and out_
    // already match.
    converter_ = gst_video_converter_new(&in_, &out_, options);  // takes the options
    if (!converter_) return false;
  }
  gst_video_converter_frame(converter_, &in, &out);
  return true;
}

}  // namespace rtc_bridge::impl
