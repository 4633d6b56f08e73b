/*
 * Decides for each packet from the remote whether its SSRC may enter the stack. watch finds every
 * dtlssrtpdec added to the pipeline and probes it twice: on_transport_data drops what admit
 * refuses, and on_decrypted_rtcp feeds on_rtcp, whose BYEs free room. All of them meet in known_,
 * where admit adds entries and none is erased, so a source once let in keeps passing.
 * set_media_sections and announce only change the limit and the in_use marks.
 */
#include "rtp/ssrc_guard.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kSsrcGuardTag = "src/ssrc_guard.cpp";

std::uint32_t read_u32(std::span<const std::uint8_t> p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// RFC 5761: RTCP packet types 192-223.
bool is_rtcp(std::span<const std::uint8_t> p) {
  return p.size() >= 2 && p[1] >= 192 && p[1] <= 223;
}

// The sender's SSRC of an RTP or RTCP packet.
std::optional<std::uint32_t> sender_ssrc(std::span<const std::uint8_t> p) {
  // RTP and RTCP carry version 2 in the top two bits; STUN and DTLS do not and give nullopt. The
  // SSRC is at byte 8 of RTP and byte 4 of RTCP, so they need 12 and 8 bytes.
  if (p.size() < 8 || (p[0] >> 6) != 2) return std::nullopt;
  const std::size_t at = is_rtcp(p) ? 4 : 8;
  if (p.size() < at + 4) return std::nullopt;
  return read_u32(p.subspan(at, 4));
}

bool admit_buffer(SsrcGuard& guard, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
  const bool ok = guard.admit({map.data, map.size}, SsrcGuard::Clock::now());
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
    // A list with nothing to drop goes on as it is. Otherwise making it writable may put a copy in
    // its place, and info->data has to point to the result.
    if (all) return GST_PAD_PROBE_OK;
    list = gst_buffer_list_make_writable(list);
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer g) -> gboolean {
          if (!admit_buffer(*static_cast<SsrcGuard*>(g), *buffer)) {
            // foreach takes an entry set to null out of the list but leaves its reference to the
            // callback, hence the unref.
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

// BYEs have to be read behind the decrypter, since SRTCP leaves only the first header and the
// sender's SSRC in the clear.
GstPadProbeReturn on_decrypted_rtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& guard = **static_cast<std::shared_ptr<SsrcGuard>*>(data);
  const auto read = [&guard](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    guard.on_rtcp({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) read(GST_PAD_PROBE_INFO_BUFFER(info));
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) read(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void probe(GstElement* element, const char* pad_name, GstPadProbeCallback fn, gpointer data) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (!pad) return;
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), fn,
                    new std::shared_ptr<SsrcGuard>(*static_cast<std::shared_ptr<SsrcGuard>*>(data)),
                    [](gpointer p) { delete static_cast<std::shared_ptr<SsrcGuard>*>(p); });
  gst_object_unref(pad);
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") != 0) return;
  probe(element, "sink", on_transport_data, data);
  probe(element, "rtcp_src", on_decrypted_rtcp, data);
}

}  // namespace

void SsrcGuard::set_media_sections(std::size_t sections) {
  std::lock_guard lock(mu_);
  // The limit never shrinks. It starts at 4, so one section (2) changes nothing and three raise it
  // to 6.
  limit_ = std::max(limit_, sections * kSsrcsPerMediaSection);
}

void SsrcGuard::announce(const std::vector<std::uint32_t>& ssrcs) {
  if (ssrcs.empty()) return;
  std::lock_guard lock(mu_);
  // Sources are only marked, not erased: the next media packet of one makes admit set in_use
  // again.
  for (auto& [ssrc, source] : known_)
    if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) == ssrcs.end()) source.in_use = false;
}

void SsrcGuard::on_rtcp(std::span<const std::uint8_t> p) {
  constexpr std::uint8_t kBye = 203;
  std::vector<std::uint32_t> gone;
  for (std::size_t at = 0; at + 4 <= p.size();) {
    if ((p[at] >> 6) != 2) break;
    // The length field counts 32-bit words less one, so 1 means 8 bytes. The result is at least 4,
    // which keeps the walk moving.
    const std::size_t length = (std::size_t{p[at + 2]} << 8 | p[at + 3]) * 4 + 4;
    if (at + length > p.size()) break;
    if (p[at + 1] == kBye) {
      const std::size_t count = p[at] & 0x1f;
      // count comes from the packet and is held to its length: with length 8 and count 2, i = 0
      // needs 8 bytes and passes, i = 1 needs 12 and ends the loop.
      for (std::size_t i = 0; i < count && 4 + 4 * i + 4 <= length; ++i)
        gone.push_back(read_u32(p.subspan(at + 4 + 4 * i, 4)));
    }
    at += length;
  }
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  for (auto ssrc : gone)
    if (auto it = known_.find(ssrc); it != known_.end()) it->second.in_use = false;
}

// Needs mu_ held. Idle sources lose their mark here and nowhere else, so that happens when a new
// SSRC asks for room, with no timer.
std::size_t SsrcGuard::in_use_locked(Clock::time_point now) {
  std::size_t n = 0;
  for (auto& [ssrc, source] : known_) {
    if (source.in_use && source.packets >= kSsrcEstablished && now - source.last >= kSsrcIdle)
      source.in_use = false;
    if (source.in_use) ++n;
  }
  return n;
}

bool SsrcGuard::admit(std::span<const std::uint8_t> packet, Clock::time_point now) {
  const auto ssrc = sender_ssrc(packet);
  if (!ssrc) return true;
  const bool media = !is_rtcp(packet);
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(*ssrc); it != known_.end()) {
      auto& source = it->second;
      // A sender's own reports go on after its media stopped; they keep no room.
      if (media) {
        source.last = now;
        source.in_use = true;
        // Stops at kSsrcEstablished, which is all in_use_locked asks for, so the count cannot
        // overflow.
        if (source.packets < kSsrcEstablished) ++source.packets;
      } else if (source.packets == 0) {
        source.last = now;
      }
      return true;
    }
    // With the starting limit of 4, a new source needs fewer than 4 in use and fewer than 64 taken
    // so far. Ended sources stay in known_, so its size is the lifetime count.
    if (known_.size() < limit_ * kSsrcBudgetPerSlot && in_use_locked(now) < limit_) {
      known_.emplace(*ssrc, Source{now, media ? 1u : 0u, true});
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

// Does not look for idle sources itself: one that went quiet still counts until in_use_locked
// runs.
std::size_t SsrcGuard::admitted() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(known_.begin(), known_.end(), [](const auto& kv) { return kv.second.in_use; }));
}

std::size_t SsrcGuard::taken() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

void SsrcGuard::watch(GstElement* pipeline, const std::shared_ptr<SsrcGuard>& guard) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(on_element_added),
      new std::shared_ptr<SsrcGuard>(guard),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SsrcGuard>*>(p); },
      GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
