#include "rtp/ssrc_guard.hpp"

#include <cstring>
#include <string>

#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kSsrcGuardTag = "src/ssrc_guard.cpp";

// The sender's SSRC of an RTP or RTCP packet (RFC 5761: RTCP types 192-223).
std::optional<std::uint32_t> sender_ssrc(std::span<const std::uint8_t> p) {
  if (p.size() < 8 || (p[0] >> 6) != 2) return std::nullopt;
  const bool rtcp = p[1] >= 192 && p[1] <= 223;
  const std::size_t at = rtcp ? 4 : 8;
  if (p.size() < at + 4) return std::nullopt;
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
         (std::uint32_t{p[at + 2]} << 8) | std::uint32_t{p[at + 3]};
}

bool admit_buffer(SsrcGuard& guard, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
  const bool ok = guard.admit({map.data, map.size});
  gst_buffer_unmap(buffer, &map);
  return ok;
}

GstPadProbeReturn on_transport_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& guard = **static_cast<std::shared_ptr<SsrcGuard>*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    return admit_buffer(guard, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                                : GST_PAD_PROBE_DROP;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    bool all = true;
    for (guint i = 0; i < gst_buffer_list_length(list) && all; ++i)
      all = admit_buffer(guard, gst_buffer_list_get(list, i));
    if (all) return GST_PAD_PROBE_OK;
    list = gst_buffer_list_make_writable(list);
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer g) -> gboolean {
          if (!admit_buffer(*static_cast<SsrcGuard*>(g), *buffer)) {
            gst_buffer_unref(*buffer);
            *buffer = nullptr;
          }
          return TRUE;
        },
        &guard);
    info->data = list;
  }
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") != 0) return;
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  if (!sink) return;
  gst_pad_add_probe(sink,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_transport_data,
                    new std::shared_ptr<SsrcGuard>(*static_cast<std::shared_ptr<SsrcGuard>*>(data)),
                    [](gpointer p) { delete static_cast<std::shared_ptr<SsrcGuard>*>(p); });
  gst_object_unref(sink);
}

}  // namespace

void SsrcGuard::set_media_sections(std::size_t sections) {
  std::lock_guard lock(mu_);
  limit_ = std::max(limit_, sections * kSsrcsPerMediaSection);
}

bool SsrcGuard::admit(std::span<const std::uint8_t> packet) {
  const auto ssrc = sender_ssrc(packet);
  if (!ssrc) return true;
  {
    std::lock_guard lock(mu_);
    if (ssrcs_.contains(*ssrc)) return true;
    if (ssrcs_.size() < limit_) {
      ssrcs_.insert(*ssrc);
      return true;
    }
  }
  dropped_.fetch_add(1);
  if (!logged_.exchange(true))
    bridge_log(Severity::Warning, kSsrcGuardTag,
               "the remote sends from more sources than its description has room for; their "
               "packets are dropped");
  return false;
}

std::size_t SsrcGuard::admitted() const {
  std::lock_guard lock(mu_);
  return ssrcs_.size();
}

void SsrcGuard::watch(GstElement* pipeline, const std::shared_ptr<SsrcGuard>& guard) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(on_element_added),
      new std::shared_ptr<SsrcGuard>(guard),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SsrcGuard>*>(p); },
      GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
