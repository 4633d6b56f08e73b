#pragma once
// AV1 access units as producers hand them over (plain OBUs, behind IVF headers,
// or length-delimited Annex B) turned into plain OBUs that an RTP packetizer
// takes: no temporal delimiters, tile lists or padding. Nothing here keeps
// state; the kept sequence header lives with the caller.
#include <cstdint>
#include <vector>

namespace rtc_bridge {

// OBU types this code looks at.
inline constexpr int kAv1ObuSequenceHeader = 1;
inline constexpr int kAv1ObuTemporalDelimiter = 2;
inline constexpr int kAv1ObuTileList = 8;
inline constexpr int kAv1ObuPadding = 15;

struct Av1ObuInfo {
  std::uint64_t offset = 0;
  // Header, extension byte and size field included.
  std::uint64_t size = 0;
  std::int32_t type = 0;
  bool has_size_field = false;

  bool operator==(const Av1ObuInfo&) const = default;
};

// The OBUs worth sending, in order; empty when `bytes` is empty or malformed.
std::vector<Av1ObuInfo> ParseAv1Obus(const std::vector<std::uint8_t>& bytes);

bool IsAv1Packetizable(const std::vector<std::uint8_t>& bytes);

// Copies the first sequence header OBU into `out` (replacing its content) and
// answers true; leaves `out` alone and answers false when there is none.
bool ExtractAv1SequenceHeader(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& out);

// Puts `header` in front of a unit that has no sequence header of its own.
void InsertAv1SequenceHeader(std::vector<std::uint8_t>& unit, const std::vector<std::uint8_t>& header);

// The steps of NormalizeAv1AccessUnit, each leaving the unit unchanged when it
// does not apply.
void StripIvfFrameHeader(std::vector<std::uint8_t>& unit);
void ConvertAv1AnnexB(std::vector<std::uint8_t>& unit);
void DropUnsendableAv1Obus(std::vector<std::uint8_t>& unit);

// IVF file header, IVF frame header, Annex B, unsent OBUs: in that order.
void NormalizeAv1AccessUnit(std::vector<std::uint8_t>& unit);

namespace impl {
// AV1 leb128 at `pos`, reading no further than `end`: the value and the number
// of bytes it took, or false.
bool read_leb128(const std::vector<std::uint8_t>& bytes, std::size_t pos, std::size_t end,
                 std::uint64_t& value, std::size_t& length);
void write_leb128(std::uint64_t value, std::vector<std::uint8_t>& out);
}  // namespace impl

}  // namespace rtc_bridge
