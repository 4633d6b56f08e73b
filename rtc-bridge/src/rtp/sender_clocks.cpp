/*
 * Works its way from the pipeline to the packets: watch listens for new elements, on_session_added
 * picks the rtpsession ones, and on_session_pad_added puts on_send_rtp on their send input. That
 * probe asks untold about each packet's SSRC and sends caps events only when it gets a rate. watch
 * has to run before the sessions are created, and add before a sender's packets flow, since
 * nothing that came earlier is revisited.
 */
#include "rtp/sender_clocks.hpp"

#include <string_view>

namespace rtc_bridge::impl {
namespace {

// Returns 0 for a buffer that is too short or not RTP version 2, and untold finds no rate for that
// unless a sender was added with SSRC 0.
std::uint32_t rtp_ssrc(GstBuffer* buffer) {
  std::uint8_t header[12];
  if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header ||
      (header[0] >> 6) != 2)
    return 0;
  return std::uint32_t(header[8]) << 24 | std::uint32_t(header[9]) << 16 |
         std::uint32_t(header[10]) << 8 | header[11];
}

// The pad's caps with the sender's SSRC and rate, then the pad's own again:
// the session takes the rate, and everything after it sees the caps it had.
void tell_clock(GstPad* pad, std::uint32_t ssrc, int clock_rate) {
  GstCaps* current = gst_pad_get_current_caps(pad);
  if (!current) return;
  GstCaps* named = gst_caps_copy(current);
  gst_caps_set_simple(named, "ssrc", G_TYPE_UINT, ssrc, "clock-rate", G_TYPE_INT, clock_rate,
                      nullptr);
  // The events do not take over the caller's references, so both are given back below.
  gst_pad_send_event(pad, gst_event_new_caps(named));
  gst_pad_send_event(pad, gst_event_new_caps(current));
  gst_caps_unref(named);
  gst_caps_unref(current);
}

GstPadProbeReturn on_send_rtp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& clocks = **static_cast<std::shared_ptr<SenderClocks>*>(data);
  const auto check = [&](GstBuffer* buffer) {
    const std::uint32_t ssrc = rtp_ssrc(buffer);
    if (auto rate = clocks.untold(ssrc)) tell_clock(pad, ssrc, *rate);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    check(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
      check(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void on_session_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK ||
      std::string_view(GST_PAD_NAME(pad)) != "send_rtp_sink")
    return;
  // The probe gets its own heap copy of the shared_ptr, freed along with the probe, so the clocks
  // live on without the signal handler that installed it.
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      on_send_rtp,
      new std::shared_ptr<SenderClocks>(*static_cast<std::shared_ptr<SenderClocks>*>(data)),
      [](gpointer p) { delete static_cast<std::shared_ptr<SenderClocks>*>(p); });
}

void on_session_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtpsession") return;
  g_signal_connect_data(
      element, "pad-added", G_CALLBACK(on_session_pad_added),
      new std::shared_ptr<SenderClocks>(*static_cast<std::shared_ptr<SenderClocks>*>(data)),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SenderClocks>*>(p); },
      GConnectFlags(0));
}

}  // namespace

void SenderClocks::add(std::uint32_t ssrc, int clock_rate) {
  std::lock_guard lock(mu_);
  auto& sender = senders_[ssrc];
  // The same rate again changes nothing; another rate clears told, so the next packet passes it
  // on.
  if (sender.clock_rate != clock_rate) sender = {clock_rate, false};
}

std::optional<int> SenderClocks::untold(std::uint32_t ssrc) {
  std::lock_guard lock(mu_);
  auto it = senders_.find(ssrc);
  if (it == senders_.end() || it->second.told) return std::nullopt;
  // Marked under the same lock as the test, so of two threads asking at once only one gets the
  // rate.
  it->second.told = true;
  return it->second.clock_rate;
}

void SenderClocks::watch(GstElement* pipeline, const std::shared_ptr<SenderClocks>& clocks) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(on_session_added),
      new std::shared_ptr<SenderClocks>(clocks),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SenderClocks>*>(p); },
      GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
