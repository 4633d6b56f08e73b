#pragma once
// Binary messages of the annotation and file channels (little-endian), and the
// text form of a SHA-256 digest.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/proto/error.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/result.hpp"

namespace qev::proto {

inline constexpr std::size_t ANNOTATION_PACKET_LIMIT = 256;
inline constexpr std::size_t STROKE_POINT_LIMIT = 32;
inline constexpr std::size_t FILE_CHUNK_LIMIT = 16384;
inline constexpr std::size_t FILE_FRAME_HEADER = 21;
inline constexpr std::uint8_t FILE_FRAME_KIND = 0x01;

// x and y scaled so that 0 is the left/top edge and 65535 the right/bottom edge.
struct StrokePoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const StrokePoint&) const = default;
};

struct Pointer {
  std::uint16_t seq = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Pointer&) const = default;
};

struct PointerOff {
  std::uint16_t seq = 0;
  bool operator==(const PointerOff&) const = default;
};

struct Stroke {
  std::uint32_t sid = 0;
  std::uint16_t seq = 0;
  std::vector<StrokePoint> points;  // 1..32
  bool operator==(const Stroke&) const = default;
};

struct AnnotationPacket {
  std::variant<Pointer, PointerOff, Stroke> body;
  bool operator==(const AnnotationPacket&) const = default;

  tavro::support::Result<tavro::support::Bytes, ProtocolError> encode() const;
  // Nothing (and no error) when the kind byte names no kind.
  static tavro::support::Result<std::optional<AnnotationPacket>, ProtocolError> decode(
      std::span<const std::uint8_t> bytes);
};

// The first `count` points of a stroke packet (8 + 4 x count bytes long); a
// shorter buffer gives only the whole points it holds.
std::vector<StrokePoint> read_stroke_points(std::span<const std::uint8_t> packet, std::size_t count);

struct FileChannelFrame {
  // 0x01, the 16 bytes of `tid`, `index` (32 bits), then 1..16384 payload bytes.
  static tavro::support::Result<tavro::support::Bytes, ProtocolError> encode(
      const Uuid& tid, std::uint32_t index, std::span<const std::uint8_t> payload);
};

inline constexpr std::string_view kNotSha256Digest = "not a sha-256 digest";
// 64 lower-case hexadecimal digits.
std::string encode_sha256_hex(std::span<const std::uint8_t, 32> digest);
// Exactly 64 hexadecimal digits of either case.
std::optional<std::array<std::uint8_t, 32>> decode_sha256_hex(std::string_view text);

}  // namespace qev::proto
