// The 48-byte frame packet header.
#include "qev/media/frame_packet.hpp"

#include <algorithm>

#include "qev/media/frame_image.hpp"

namespace qev::media {

namespace {

template <class T>
void put(std::uint8_t* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
T get(const std::uint8_t* at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{at[i]} << (8 * i));
  return v;
}

}  // namespace

void write_packet_header(const PacketHeader& h, std::span<std::uint8_t, kPacketHeaderSize> out) {
  std::uint8_t* p = out.data();
  std::copy(kPacketMagic.begin(), kPacketMagic.end(), p);
  p[4] = kPacketVersion;
  p[5] = static_cast<std::uint8_t>(h.format);
  p[6] = h.fit ? 1 : 0;
  p[7] = 0;
  put<std::uint32_t>(p + 8, h.subscription);
  put<std::uint32_t>(p + 12, h.generation);
  put<std::uint64_t>(p + 16, h.sequence);
  put<std::uint32_t>(p + 24, h.width);
  put<std::uint32_t>(p + 28, h.height);
  put<std::uint32_t>(p + 32, h.source_width);
  put<std::uint32_t>(p + 36, h.source_height);
  put<std::uint64_t>(p + 40, h.timestamp_us);
}

std::optional<PacketHeader> read_packet_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPacketHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (!std::equal(kPacketMagic.begin(), kPacketMagic.end(), p) || p[4] != kPacketVersion)
    return std::nullopt;
  if (p[5] > 1 || p[6] > 1 || p[7] != 0) return std::nullopt;
  PacketHeader h;
  h.format = static_cast<PacketFormat>(p[5]);
  h.fit = p[6] == 1;
  h.subscription = get<std::uint32_t>(p + 8);
  h.generation = get<std::uint32_t>(p + 12);
  h.sequence = get<std::uint64_t>(p + 16);
  h.width = get<std::uint32_t>(p + 24);
  h.height = get<std::uint32_t>(p + 28);
  h.source_width = get<std::uint32_t>(p + 32);
  h.source_height = get<std::uint32_t>(p + 36);
  h.timestamp_us = get<std::uint64_t>(p + 40);
  return h;
}

std::uint64_t packet_payload_size(PacketFormat format, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = sat_mul(width, height);
  if (format == PacketFormat::Rgba) return sat_mul(pixels, 4);
  return sat_add(pixels, sat_mul(2, sat_mul(half_up(width), half_up(height))));
}

}  // namespace qev::media
