// The bound of the media branches' appsrc queues: GStreamer's defaults queue
// past max-bytes when nobody blocks, so a stream that cannot be encoded or
// decoded in real time would grow memory for ever.
#include <gst/app/gstappsrc.h>

#include "media/branches.hpp"

namespace rtc_bridge::impl {

void bound_appsrc(GstElement* appsrc, QueueBound bound, const std::shared_ptr<BranchStats>& stats) {
  g_object_set(appsrc, "block", FALSE, "max-bytes", static_cast<guint64>(bound.bytes), "max-buffers",
               static_cast<guint64>(bound.buffers), "max-time", static_cast<guint64>(0), nullptr);
  gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  GstPad* pad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        (*static_cast<std::shared_ptr<BranchStats>*>(data))->passed += 1;
        return GST_PAD_PROBE_OK;
      },
      // The probe keeps the figures alive for as long as the pad has it.
      new std::shared_ptr<BranchStats>(stats), [](gpointer p) { delete static_cast<std::shared_ptr<BranchStats>*>(p); });
  gst_object_unref(pad);
}

std::uint64_t dropped_by(GstElement* appsrc, const BranchStats& stats) {
  if (!appsrc) return 0;
  guint64 held = 0;
  g_object_get(appsrc, "current-level-buffers", &held, nullptr);
  const std::uint64_t queued = stats.queued.load(), passed = stats.passed.load();
  return queued > passed + held ? queued - passed - held : 0;
}

}  // namespace rtc_bridge::impl
