#pragma once
// The frame packet: the wire form of one video picture between the core and
// the pages. A 48-byte little-endian header followed by the pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qev::media {

enum class PacketFormat : std::uint8_t { I420 = 0, Rgba = 1 };

inline constexpr std::size_t kPacketHeaderSize = 48;
inline constexpr std::array<std::uint8_t, 4> kPacketMagic{'Q', 'E', 'V', 'F'};
inline constexpr std::uint8_t kPacketVersion = 1;

struct PacketHeader {
  PacketFormat format = PacketFormat::I420;
  bool fit = false;  // screen pictures are fitted, camera pictures cropped to cover
  std::uint32_t subscription = 0;
  std::uint32_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t timestamp_us = 0;

  bool operator==(const PacketHeader&) const = default;
};

void write_packet_header(const PacketHeader& header,
                         std::span<std::uint8_t, kPacketHeaderSize> out);
// Nothing when the magic, version, format or reserved byte is wrong or the
// bytes are too short.
std::optional<PacketHeader> read_packet_header(std::span<const std::uint8_t> bytes);
// Payload bytes of a packet of this size and format (saturating).
std::uint64_t packet_payload_size(PacketFormat format, std::uint32_t width, std::uint32_t height);

struct FramePacket {
  std::vector<std::uint8_t> bytes;  // header and pixels
  PacketHeader header;
};

}  // namespace qev::media
