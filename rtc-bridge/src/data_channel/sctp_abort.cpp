#include "data_channel/sctp_abort.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace rtc_bridge::impl {
namespace {

constexpr std::size_t kAbortCommonHeader = 12;
constexpr std::uint8_t kAbortChunk = 6;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// Set while abort_now() pushes its packet, which the probe lets pass.
thread_local bool t_pushing_abort = false;

GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* abort = static_cast<std::shared_ptr<SctpAbort>*>(data)->get();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  auto instead = abort->outgoing({map.data, map.size});
  gst_buffer_unmap(buffer, &map);
  if (!instead) return GST_PAD_PROBE_OK;
  if (instead->empty()) return GST_PAD_PROBE_DROP;
  GstBuffer* replacement = gst_buffer_new_memdup(instead->data(), instead->size());
  gst_buffer_copy_into(replacement, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

void on_encoder_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "sctpenc") return;
  GstPad* src = gst_element_get_static_pad(element, "src");
  if (!src) return;
  const auto& abort = *static_cast<std::shared_ptr<SctpAbort>*>(data);
  abort->set_encoder_src(src);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_outgoing,
                    new std::shared_ptr<SctpAbort>(abort),
                    [](gpointer p) { delete static_cast<std::shared_ptr<SctpAbort>*>(p); });
  gst_object_unref(src);
}

}  // namespace

std::uint32_t sctp_checksum(std::span<const std::uint8_t> packet) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < packet.size(); ++i) {
    const std::uint8_t byte = (i >= 8 && i < 12) ? 0 : packet[i];
    crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

SctpAbort::SctpAbort() {
  g_weak_ref_init(&encoder_src_, nullptr);
}
SctpAbort::~SctpAbort() {
  g_weak_ref_clear(&encoder_src_);
}

void SctpAbort::set_encoder_src(GstPad* pad) {
  g_weak_ref_set(&encoder_src_, pad);
}

std::vector<std::uint8_t> SctpAbort::abort_packet_locked() const {
  std::vector<std::uint8_t> out(kAbortCommonHeader + 4, 0);
  std::memcpy(out.data(), header_, sizeof header_);
  out[kAbortCommonHeader] = kAbortChunk;
  out[kAbortCommonHeader + 3] = 4;  // chunk length, no error cause
  const std::uint32_t crc = sctp_checksum(out);
  // Stored least significant byte first, as the CRC's bit order requires.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

std::optional<std::vector<std::uint8_t>> SctpAbort::outgoing(std::span<const std::uint8_t> packet) {
  if (t_pushing_abort) return std::nullopt;
  std::lock_guard lock(mu_);
  if (sent_) return std::vector<std::uint8_t>{};
  // An INIT goes out with tag zero; every later packet carries the remote's.
  if (packet.size() >= kAbortCommonHeader && (packet[4] | packet[5] | packet[6] | packet[7]) != 0) {
    std::memcpy(header_, packet.data(), sizeof header_);
    known_ = true;
  }
  if (!armed_) return std::nullopt;
  sent_ = true;
  if (!known_) return std::vector<std::uint8_t>{};
  return abort_packet_locked();
}

std::optional<std::vector<std::uint8_t>> SctpAbort::arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
  if (sent_ || !known_) return std::nullopt;
  sent_ = true;
  return abort_packet_locked();
}

void SctpAbort::abort_now() {
  auto packet = arm();
  if (!packet) return;
  auto* src = static_cast<GstPad*>(g_weak_ref_get(&encoder_src_));
  if (!src) return;
  // The encoder's own thread may push at the same time; the DTLS encoder
  // takes one at a time (its input's stream lock).
  t_pushing_abort = true;
  (void)gst_pad_push(src, gst_buffer_new_memdup(packet->data(), packet->size()));
  t_pushing_abort = false;
  gst_object_unref(src);
}

bool SctpAbort::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void SctpAbort::watch(GstElement* pipeline, const std::shared_ptr<SctpAbort>& abort) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(on_encoder_added),
      new std::shared_ptr<SctpAbort>(abort),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<SctpAbort>*>(p); },
      GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
