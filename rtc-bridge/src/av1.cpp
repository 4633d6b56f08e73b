/*
 * Splits AV1 access units into OBUs and brings units from IVF or Annex B framing to one plain run
 * of OBUs. ParseAv1Obus underlies the rest: its empty result means malformed or nothing to send,
 * and the rewriting steps then keep the unit as it was. NormalizeAv1AccessUnit chains those steps,
 * unwrapping containers before it filters OBUs. The sequence header functions copy that OBU out of
 * one unit and put it before another.
 */
#include "rtc_bridge/av1.hpp"

#include <optional>

namespace rtc_bridge {
namespace {

struct Leb128 {
  std::uint64_t value;
  std::size_t length;
};

// At most eight bytes with a continuation bit, then one that ends the value.
std::optional<Leb128> read_leb128(const Bytes& b, std::size_t pos, std::size_t end) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (pos + i >= end) return std::nullopt;
    const std::uint8_t byte = b[pos + i];
    // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Nine bytes fill 63
    // bits, so the shift never overflows.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return Leb128{value, i + 1};
  }
  return std::nullopt;
}

void write_leb128(std::uint64_t value, Bytes& out) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
}

// The type sits in bits 3 to 6: 0x0A gives type 1, with the size flag set and no extension.
int obu_type(std::uint8_t header) { return (header >> 3) & 0x0f; }
bool has_extension(std::uint8_t header) { return header & 0x04; }
bool has_size(std::uint8_t header) { return header & 0x02; }

bool dropped_type(int type) {
  return type == kAv1ObuTemporalDelimiter || type == kAv1ObuTileList || type == kAv1ObuPadding;
}

// One Annex B OBU, re-written with its size field: the header gets the flag
// and a LEB128 size, so several OBUs can follow each other in plain form.
std::optional<Bytes> annexb_obu_to_plain(const Bytes& b, std::size_t pos, std::size_t len) {
  // The caller has already rejected a zero length, so this byte exists.
  const std::uint8_t header = b[pos];
  const std::size_t header_len = has_extension(header) ? 2 : 1;
  if (len < header_len) return std::nullopt;
  std::size_t payload_pos = pos + header_len;
  std::size_t payload_len = len - header_len;
  if (has_size(header)) {
    if (len <= header_len) return std::nullopt;
    auto size = read_leb128(b, pos + header_len, pos + len);
    // An inner size must fill the Annex B length exactly; a mismatch fails the whole conversion.
    if (!size || header_len + size->length + size->value != len) return std::nullopt;
    payload_pos += size->length;
    payload_len = size->value;
  }
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(header | 0x02));
  if (header_len == 2) out.push_back(b[pos + 1]);
  write_leb128(payload_len, out);
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(payload_pos),
             b.begin() + static_cast<std::ptrdiff_t>(payload_pos + payload_len));
  return out;
}

}  // namespace

// Offsets and sizes refer to the input and cover header and payload. One malformed OBU discards
// the whole list, including those already found.
std::vector<Av1ObuInfo> ParseAv1Obus(const Bytes& bytes) {
  std::vector<Av1ObuInfo> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::uint8_t header = bytes[pos];
    std::size_t cursor = pos + 1;
    if (has_extension(header)) {
      if (cursor >= bytes.size()) return {};
      ++cursor;
    }
    // Without a size field an OBU runs to the end of the buffer, so it can only be the last.
    std::size_t end = bytes.size();
    if (has_size(header)) {
      auto size = read_leb128(bytes, cursor, bytes.size());
      if (!size) return {};
      cursor += size->length;
      // Comparing with what remains, rather than adding to cursor, keeps a huge size from wrapping
      // around.
      if (size->value > bytes.size() - cursor) return {};
      end = cursor + size->value;
    }
    const int type = obu_type(header);
    if (!dropped_type(type)) out.push_back({pos, end - pos, type, has_size(header)});
    pos = end;
  }
  return out;
}

// False also for a unit that holds nothing but dropped types, such as a lone temporal delimiter.
bool IsAv1Packetizable(const Bytes& bytes) { return !bytes.empty() && !ParseAv1Obus(bytes).empty(); }

bool ExtractAv1SequenceHeader(const Bytes& bytes, Bytes& out) {
  for (const auto& obu : ParseAv1Obus(bytes)) {
    if (obu.type != kAv1ObuSequenceHeader) continue;
    out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(obu.offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(obu.offset + obu.size));
    return true;
  }
  return false;
}

void InsertAv1SequenceHeader(Bytes& unit, const Bytes& header) {
  if (unit.empty() || header.empty()) return;
  for (const auto& obu : ParseAv1Obus(unit))
    if (obu.type == kAv1ObuSequenceHeader) return;
  unit.insert(unit.begin(), header.begin(), header.end());
}

void StripIvfFrameHeader(Bytes& unit) {
  if (unit.size() < 12) return;
  const std::uint32_t size = static_cast<std::uint32_t>(unit[0]) | (static_cast<std::uint32_t>(unit[1]) << 8) |
                             (static_cast<std::uint32_t>(unit[2]) << 16) |
                             (static_cast<std::uint32_t>(unit[3]) << 24);
  // The little-endian size must account for everything after the 12 bytes: a 112-byte unit has to
  // start with 100. The rest must also parse, or the unit stays whole.
  if (size == 0 || unit.size() != static_cast<std::size_t>(size) + 12) return;
  Bytes rest(unit.begin() + 12, unit.end());
  if (ParseAv1Obus(rest).empty()) return;
  unit.swap(rest);
}

void ConvertAv1AnnexB(Bytes& unit) {
  auto tu = read_leb128(unit, 0, unit.size());
  // The outer length must cover the unit exactly. A plain stream starting with 0x12 reads as
  // length 18 and gets past this only if 18 bytes follow; the nested lengths must then fit too.
  if (!tu || tu->value == 0 || tu->value != unit.size() - tu->length) return;
  Bytes out;
  std::size_t pos = tu->length;
  const std::size_t tu_end = unit.size();
  while (pos < tu_end) {
    auto frame = read_leb128(unit, pos, tu_end);
    // A zero or overlong length at either level returns before the swap, so a failed conversion
    // leaves the unit untouched.
    if (!frame || frame->value == 0 || frame->value > tu_end - pos - frame->length) return;
    pos += frame->length;
    const std::size_t frame_end = pos + frame->value;
    while (pos < frame_end) {
      auto obu = read_leb128(unit, pos, frame_end);
      if (!obu || obu->value == 0 || obu->value > frame_end - pos - obu->length) return;
      pos += obu->length;
      auto plain = annexb_obu_to_plain(unit, pos, obu->value);
      if (!plain) return;
      out.insert(out.end(), plain->begin(), plain->end());
      pos += obu->value;
    }
  }
  if (out.empty() || ParseAv1Obus(out).empty()) return;
  unit.swap(out);
}

void DropUnsendableAv1Obus(Bytes& unit) {
  const auto obus = ParseAv1Obus(unit);
  if (obus.empty()) return;
  std::uint64_t expected = 0;
  bool complete = true;
  // The parser skips dropped types, so they show up as gaps: with a 2-byte delimiter in front, the
  // first offset is 2, not 0. One at the end leaves expected short of the unit's size. Without
  // gaps the copy is avoided.
  for (const auto& obu : obus) {
    if (obu.offset != expected) complete = false;
    expected = obu.offset + obu.size;
  }
  if (complete && expected == unit.size()) return;
  Bytes out;
  for (const auto& obu : obus)
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(obu.offset),
               unit.begin() + static_cast<std::ptrdiff_t>(obu.offset + obu.size));
  unit.swap(out);
}

void NormalizeAv1AccessUnit(Bytes& unit) {
  if (unit.size() >= 12) {
    // The 32-byte IVF file header comes before the first frame header, so it has to go first.
    if (unit.size() >= 32 && unit[0] == 'D' && unit[1] == 'K' && unit[2] == 'I' && unit[3] == 'F')
      unit.erase(unit.begin(), unit.begin() + 32);
    if (unit.empty()) return;
    StripIvfFrameHeader(unit);
  }
  // Filtering comes last because it reads plain OBUs, which Annex B data becomes only here.
  ConvertAv1AnnexB(unit);
  DropUnsendableAv1Obus(unit);
}

}  // namespace rtc_bridge
