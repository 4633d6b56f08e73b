#include "data_channel/sctp_abort.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "data_channel/sctp_backlog.hpp"
#include "data_channel/sctp_packet.hpp"

namespace rtc_bridge::impl {
namespace {

using sctp::kAbortChunk;
using sctp::kCommonHeader;
using sctp::kReflectedTag;
using sctp::kShutdownAckChunk;
using sctp::kShutdownCompleteChunk;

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

// A packet of one chunk without a value after the ports and tag of `header`.
std::vector<std::uint8_t> single_chunk_packet(const std::uint8_t (&header)[8], std::uint8_t type,
                                              std::uint8_t flags) {
  std::vector<std::uint8_t> out(kCommonHeader + 4, 0);
  std::memcpy(out.data(), header, sizeof header);
  out[kCommonHeader] = type;
  out[kCommonHeader + 1] = flags;
  out[kCommonHeader + 3] = 4;  // chunk length, no error cause
  const std::uint32_t crc = sctp_checksum(out);
  // Stored least significant byte first, as the CRC's bit order requires.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

// Set while send() pushes its packet, which the probe lets pass.
thread_local bool t_pushing_abort = false;

struct EncoderWatch {
  std::shared_ptr<SctpAbort> abort;
  std::shared_ptr<SctpBacklog> backlog;
};

GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& watched = *static_cast<EncoderWatch*>(data);
  auto* abort = watched.abort.get();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  if (watched.backlog && !t_pushing_abort) watched.backlog->sent({map.data, map.size});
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
  const auto& watched = *static_cast<EncoderWatch*>(data);
  watched.abort->set_encoder_src(src);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_outgoing, new EncoderWatch(watched),
                    [](gpointer p) { delete static_cast<EncoderWatch*>(p); });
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
  return single_chunk_packet(header_, kAbortChunk, 0);
}

std::optional<std::vector<std::uint8_t>> SctpAbort::outgoing(std::span<const std::uint8_t> packet) {
  if (t_pushing_abort) return std::nullopt;
  std::lock_guard lock(mu_);
  if (sent_) return std::vector<std::uint8_t>{};
  // An INIT goes out with tag zero; every later packet carries the remote's.
  if (packet.size() >= kCommonHeader && (packet[4] | packet[5] | packet[6] | packet[7]) != 0) {
    std::memcpy(header_, packet.data(), sizeof header_);
    known_ = true;
  }
  if (!armed_) return std::nullopt;
  sent_ = true;
  if (!known_) return std::vector<std::uint8_t>{};
  return abort_packet_locked();
}

std::optional<std::vector<std::uint8_t>> SctpAbort::arm(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // The ABORT now counts as the last answer: the packets the remote sent
  // before it arrives go unanswered.
  if (!armed_) armed_at_ = now, last_answer_ = now;
  armed_ = true;
  if (sent_ || !known_) return std::nullopt;
  sent_ = true;
  return abort_packet_locked();
}

SctpAbort::Repeat SctpAbort::repeat(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  Repeat out;
  if (!armed_) return out;
  bool due = false;
  while (repeated_ < kRepeats.size() && now - armed_at_ >= kRepeats[repeated_]) {
    due = true;
    ++repeated_;
  }
  // Before the remote's tag is known no ABORT went out yet either.
  if (due && known_) out.packet = abort_packet_locked();
  if (repeated_ < kRepeats.size()) out.next = armed_at_ + kRepeats[repeated_];
  return out;
}

void SctpAbort::send(std::span<const std::uint8_t> packet) {
  auto* src = static_cast<GstPad*>(g_weak_ref_get(&encoder_src_));
  if (!src) return;
  // The encoder's own thread may push at the same time; the DTLS encoder
  // takes one at a time (its input's stream lock).
  t_pushing_abort = true;
  (void)gst_pad_push(src, gst_buffer_new_memdup(packet.data(), packet.size()));
  t_pushing_abort = false;
  gst_object_unref(src);
}

// Which packets get an answer follows RFC 4960 8.4 (packets of an ended
// association). Their checksum is not checked: DTLS authenticated them.
std::optional<std::vector<std::uint8_t>> SctpAbort::answer(
    std::span<const std::uint8_t> packet, std::chrono::steady_clock::time_point now) {
  if (packet.size() < kCommonHeader + 4) return std::nullopt;
  // An INIT carries tag zero and asks for a new association; none is taken.
  if ((packet[4] | packet[5] | packet[6] | packet[7]) == 0) return std::nullopt;
  std::uint8_t type = kAbortChunk;
  for (std::size_t at = kCommonHeader; at + 4 <= packet.size();) {
    const std::uint8_t chunk = packet[at];
    if (chunk == kAbortChunk || chunk == kShutdownCompleteChunk) return std::nullopt;
    if (chunk == kShutdownAckChunk) type = kShutdownCompleteChunk;
    const std::size_t length = std::size_t(packet[at + 2]) << 8 | packet[at + 3];
    if (length < 4) break;
    at += (length + 3) & ~std::size_t{3};
  }
  {
    std::lock_guard lock(mu_);
    if (!armed_ || (last_answer_ && now - *last_answer_ < kAnswerInterval)) return std::nullopt;
    last_answer_ = now;
    // With the remote's tag known, the very ABORT that ended the association:
    // the form the remote's stack takes on its most travelled path.
    if (known_) return single_chunk_packet(header_, type, 0);
  }
  // Else its ports swapped and its own tag reflected, which the remote
  // accepts as its peer's tag.
  std::uint8_t header[8];
  header[0] = packet[2], header[1] = packet[3], header[2] = packet[0], header[3] = packet[1];
  std::memcpy(header + 4, packet.data() + 4, 4);
  return single_chunk_packet(header, type, kReflectedTag);
}

bool SctpAbort::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void SctpAbort::watch(GstElement* pipeline, const std::shared_ptr<SctpAbort>& abort,
                      const std::shared_ptr<SctpBacklog>& backlog) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(on_encoder_added),
      new EncoderWatch{abort, backlog},
      [](gpointer p, GClosure*) { delete static_cast<EncoderWatch*>(p); }, GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
