#include "qev/proto/packets.hpp"

#include <algorithm>

namespace qev::proto {

namespace {

using tavro::support::Bytes;
using tavro::support::err;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

tavro::support::Result<Bytes, ProtocolError> AnnotationPacket::encode() const {
  Bytes out;
  if (const auto* p = std::get_if<Pointer>(&body)) {
    out.reserve(7);
    out.push_back(0x00);
    put16(out, p->seq);
    put16(out, p->x);
    put16(out, p->y);
  } else if (const auto* off = std::get_if<PointerOff>(&body)) {
    out.reserve(3);
    out.push_back(0x01);
    put16(out, off->seq);
  } else {
    const auto& s = std::get<Stroke>(body);
    const std::size_t n = s.points.size();
    if (n < 1 || n > STROKE_POINT_LIMIT) return err(ProtocolError::stroke_points(n));
    out.reserve(8 + 4 * n);
    out.push_back(0x02);
    put32(out, s.sid);
    put16(out, s.seq);
    out.push_back(static_cast<std::uint8_t>(n));
    for (const auto& pt : s.points) {
      put16(out, pt.x);
      put16(out, pt.y);
    }
  }
  return out;
}

tavro::support::Result<std::optional<AnnotationPacket>, ProtocolError> AnnotationPacket::decode(
    std::span<const std::uint8_t> b) {
  if (b.empty()) return err(ProtocolError::empty());
  if (b.size() > ANNOTATION_PACKET_LIMIT) return err(ProtocolError::too_large(b.size(), ANNOTATION_PACKET_LIMIT));
  const std::uint8_t kind = b[0];
  switch (kind) {
    case 0x00:
      if (b.size() != 7) return err(ProtocolError::packet_length(b.size(), kind));
      return std::optional<AnnotationPacket>{AnnotationPacket{Pointer{get16(b, 1), get16(b, 3), get16(b, 5)}}};
    case 0x01:
      if (b.size() != 3) return err(ProtocolError::packet_length(b.size(), kind));
      return std::optional<AnnotationPacket>{AnnotationPacket{PointerOff{get16(b, 1)}}};
    case 0x02: {
      if (b.size() < 8) return err(ProtocolError::packet_length(b.size(), kind));
      const std::size_t n = b[7];
      if (n < 1 || n > STROKE_POINT_LIMIT) return err(ProtocolError::stroke_points(n));
      if (b.size() != 8 + 4 * n) return err(ProtocolError::packet_length(b.size(), kind));
      return std::optional<AnnotationPacket>{
          AnnotationPacket{Stroke{get32(b, 1), get16(b, 5), read_stroke_points(b, n)}}};
    }
    default:
      return std::optional<AnnotationPacket>{};
  }
}

std::vector<StrokePoint> read_stroke_points(std::span<const std::uint8_t> packet, std::size_t count) {
  // Never past the buffer: only whole points behind the 8-byte header are read.
  const std::size_t whole = packet.size() > 8 ? (packet.size() - 8) / 4 : 0;
  count = std::min(count, whole);
  std::vector<StrokePoint> points;
  points.reserve(count);
  for (std::size_t k = 0; k < count; ++k) points.push_back({get16(packet, 8 + 4 * k), get16(packet, 10 + 4 * k)});
  return points;
}

tavro::support::Result<Bytes, ProtocolError> FileChannelFrame::encode(const Uuid& tid, std::uint32_t index,
                                                                      std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > FILE_CHUNK_LIMIT) return err(ProtocolError::invalid_field("payload"));
  Bytes out;
  out.reserve(FILE_FRAME_HEADER + payload.size());
  out.push_back(FILE_FRAME_KIND);
  out.insert(out.end(), tid.bytes.begin(), tid.bytes.end());
  put32(out, index);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string encode_sha256_hex(std::span<const std::uint8_t, 32> digest) {
  return tavro::support::hex_encode(digest);
}

std::optional<std::array<std::uint8_t, 32>> decode_sha256_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = tavro::support::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace qev::proto
