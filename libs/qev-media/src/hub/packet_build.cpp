// Building a frame packet outside the hub lock.
#include <algorithm>

#include "geometry.hpp"
#include "hub_state.hpp"

namespace qev::media::impl {

namespace {

// round(num / den), half away from zero, for positive values.
std::uint64_t round_div(std::uint64_t num, std::uint64_t den) {
  // Adding den before dividing by 2 * den adds one half in integers: 7 / 2 becomes 16 / 4 = 4. den
  // must not be zero.
  return (2 * num + den) / (2 * den);
}

}  // namespace

// Screen frames keep the whole source and shorten one output side to the source's shape; other
// kinds keep the full output size and crop the source around its centre. sw and sh must not be
// zero, which build_packet checks first.
PacketGeometry packet_geometry(FrameKind kind, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                               std::uint32_t th) {
  PacketGeometry g;
  // Cross products compare sw / sh with tw / th without dividing; widening first keeps the product
  // from wrapping at 32 bits.
  const std::uint64_t wide = std::uint64_t{sw} * th;
  const std::uint64_t tall = std::uint64_t{sh} * tw;
  if (kind == FrameKind::Screen) {
    g.rect = {0, 0, double(sw), double(sh)};
    if (wide > tall) {
      g.width = tw;
      // A 4000x1 source in a 100x100 box would round to 0 rows, so the clamp keeps one.
      g.height = static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(round_div(std::uint64_t{tw} * sh, sw), 1, th));
    } else {
      g.height = th;
      g.width = static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(round_div(std::uint64_t{th} * sw, sh), 1, tw));
    }
    return g;
  }
  g.width = tw;
  g.height = th;
  if (wide > tall) {
    // 1920x1080 into 100x100 gives v = 1080, so columns 420 to 1500 are used.
    const double v = double(tw) * sh / th;
    g.rect = {(sw - v) / 2, 0, (sw + v) / 2, double(sh)};
  } else {
    const double v = double(th) * sw / tw;
    g.rect = {0, (sh - v) / 2, double(sw), (sh + v) / 2};
  }
  return g;
}

std::optional<FramePacket> build_packet(const Delivery& d, PacketFormat format, std::uint64_t epoch,
                                        ScratchPool& pool) {
  HubFrame& frame = *d.frame;
  const FrameImage& image = frame.image;
  if (image.width() == 0 || image.height() == 0) return std::nullopt;
  const PacketGeometry g =
      packet_geometry(d.kind, image.width(), image.height(), d.width, d.height);

  // call_once lets packets built from the same frame share one conversion instead of repeating it.
  if (image.layout() != PixelLayout::I420)
    std::call_once(frame.packed_once, [&] {
      PackedI420 packed = frame.pool ? frame.pool->take() : PackedI420{};
      if (to_packed_i420_into(image, packed)) frame.packed = std::move(packed);
    });
  const auto planes = plane_layout(image, frame.packed ? &*frame.packed : nullptr);
  if (!planes) return std::nullopt;

  FramePacket packet;
  const std::uint64_t payload = packet_payload_size(format, g.width, g.height);
  packet.bytes.assign(kPacketHeaderSize + payload, 0);
  std::span<std::uint8_t> pixels(packet.bytes.data() + kPacketHeaderSize, payload);
  ScaleScratch scratch = pool.take();
  if (format == PacketFormat::I420) {
    Scaler::scale_i420(*planes, g.rect, g.width, g.height, pixels, scratch);
  } else {
    // RGBA is made from an I420 picture scaled into staging first. The scaler can take scratch as
    // well because it works only in the intermediate and accumulator buffers.
    scratch.staging.assign(packed_i420_size(g.width, g.height), 0);
    Scaler::scale_i420(*planes, g.rect, g.width, g.height, scratch.staging, scratch);
    i420_to_rgba_into(scratch.staging, g.width, g.height, pixels);
  }
  pool.give(std::move(scratch));

  PacketHeader& h = packet.header;
  h.format = format;
  h.fit = d.kind == FrameKind::Screen;
  h.subscription = d.subscription;
  h.generation = d.generation;
  h.sequence = frame.sequence;
  h.width = g.width;
  h.height = g.height;
  h.source_width = image.width();
  h.source_height = image.height();
  // The comparison comes first because the unsigned difference would wrap for a capture before
  // epoch.
  h.timestamp_us = image.captured_at() > epoch ? (image.captured_at() - epoch) / 1000 : 0;
  write_packet_header(
      h, std::span<std::uint8_t, kPacketHeaderSize>(packet.bytes.data(), kPacketHeaderSize));
  return packet;
}

}  // namespace qev::media::impl
