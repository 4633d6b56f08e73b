#pragma once
// AV1 access units as producers hand them over (plain OBUs, behind IVF
// headers, or in Annex B framing) turned into plain OBUs without temporal
// delimiters, tile lists and padding, with the sequence header kept and put
// back in front of keyframes that lack it.
#include <cstdint>
#include <vector>

namespace rtc_bridge {

struct Av1ObuInfo {
  std::uint64_t offset = 0;
  // Header, extension byte and size field included.
  std::uint64_t size = 0;
  std::int32_t type = 0;
  bool has_size_field = false;
};

inline constexpr int kAv1ObuSequenceHeader = 1;
inline constexpr int kAv1ObuTemporalDelimiter = 2;
inline constexpr int kAv1ObuTileList = 8;
inline constexpr int kAv1ObuPadding = 15;

using Bytes = std::vector<std::uint8_t>;

// Empty when the bytes are empty or malformed; temporal delimiters, tile
// lists and padding are parsed but not listed.
std::vector<Av1ObuInfo> ParseAv1Obus(const Bytes& bytes);
bool IsAv1Packetizable(const Bytes& bytes);
// Copies the first sequence header OBU into `out` (replacing its content).
bool ExtractAv1SequenceHeader(const Bytes& bytes, Bytes& out);
// Puts `header` in front of a unit that has no sequence header.
void InsertAv1SequenceHeader(Bytes& unit, const Bytes& header);
// The IVF and Annex B framings removed, then the unsent OBUs dropped.
void NormalizeAv1AccessUnit(Bytes& unit);

// The steps of the normalisation, one by one.
void StripIvfFrameHeader(Bytes& unit);
void ConvertAv1AnnexB(Bytes& unit);
void DropUnsendableAv1Obus(Bytes& unit);

}  // namespace rtc_bridge
