/*
 * Turns one AV1 access unit into a plain run of OBUs ready for packetizing. parse_range does the
 * walking, and the other functions act on the offsets it records, mostly through ParseAv1Obus.
 * NormalizeAv1AccessUnit peels layers from the outside in: IVF headers, then Annex B length
 * prefixes, then OBU types that are not sent. The steps edit the caller's vector in place and
 * leave it alone when the bytes do not fit the layout they look for. Nothing is remembered between
 * calls.
 */
#include "rtc_bridge/media/av1_access_unit.hpp"

#include <algorithm>
#include <cstring>

namespace rtc_bridge {
namespace impl {

// Reads seven bits per byte, lowest group first: 0xac 0x02 gives 44 + (2 << 7) = 300 with length
// 2. Nine bytes carry at most 63 bits, so the shift never exceeds 56. `end` must not exceed
// bytes.size(), and the outputs are written only on success.
bool read_leb128(const std::vector<std::uint8_t>& bytes, std::size_t pos, std::size_t end,
                 std::uint64_t& value, std::size_t& length) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (pos + i >= end) return false;
    const std::uint8_t b = bytes[pos + i];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      value = v;
      length = i + 1;
      return true;
    }
  }
  // A ninth byte that still announces another one.
  return false;
}

// Emits the shortest encoding, so 300 becomes 0xac 0x02. The do-while makes zero still produce one
// 0x00 byte. read_leb128 can read back values up to 2^63 - 1.
void write_leb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  do {
    std::uint8_t b = value & 0x7f;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

}  // namespace impl

namespace {

constexpr std::uint8_t kExtensionFlag = 0x04;
constexpr std::uint8_t kHasSizeFlag = 0x02;

// The type sits in bits 3 to 6, so 0x32 gives 6; the mask removes the top header bit that the
// shift moves down to bit 4.
int obu_type(std::uint8_t header) { return (header >> 3) & 0x0f; }

// parse_range steps over these types without recording them, so a unit made only of them parses to
// an empty list.
bool is_unsent_type(int type) {
  return type == kAv1ObuTemporalDelimiter || type == kAv1ObuTileList || type == kAv1ObuPadding;
}

// Parses `bytes[begin, end)` into `out` (offsets relative to `begin`).
bool parse_range(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                 std::vector<Av1ObuInfo>& out) {
  std::size_t pos = begin;
  while (pos < end) {
    const std::uint8_t header = bytes[pos];
    std::size_t p = pos + 1;
    if (header & kExtensionFlag) {
      if (p >= end) return false;
      ++p;
    }
    // Without a size field the OBU runs to the end of the range, which makes it the last one.
    std::size_t obu_end = end;
    const bool has_size = (header & kHasSizeFlag) != 0;
    if (has_size) {
      std::uint64_t size = 0;
      std::size_t len = 0;
      if (!impl::read_leb128(bytes, p, end, size, len)) return false;
      p += len;
      // Comparing against the bytes left, rather than adding size to p, cannot overflow, and it
      // makes the narrowing cast below lossless.
      if (size > end - p) return false;
      obu_end = p + static_cast<std::size_t>(size);
    }
    const int type = obu_type(header);
    if (!is_unsent_type(type)) {
      // The recorded size spans header, extension byte, size field and payload, so callers can
      // copy an OBU whole.
      out.push_back(Av1ObuInfo{pos - begin, obu_end - pos, type, has_size});
    }
    pos = obu_end;
  }
  return true;
}

}  // namespace

std::vector<Av1ObuInfo> ParseAv1Obus(const std::vector<std::uint8_t>& bytes) {
  std::vector<Av1ObuInfo> out;
  // A malformed tail discards the OBUs found before it, so an empty result means either a parse
  // failure or nothing to send.
  if (!parse_range(bytes, 0, bytes.size(), out)) out.clear();
  return out;
}

bool IsAv1Packetizable(const std::vector<std::uint8_t>& bytes) {
  return !bytes.empty() && !ParseAv1Obus(bytes).empty();
}

bool ExtractAv1SequenceHeader(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& out) {
  for (const Av1ObuInfo& obu : ParseAv1Obus(bytes)) {
    if (obu.type == kAv1ObuSequenceHeader) {
      // Copies the complete OBU with its header bytes, the form InsertAv1SequenceHeader can put in
      // front of another unit. `out` keeps its old content when no sequence header is found.
      out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(obu.offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(obu.offset + obu.size));
      return true;
    }
  }
  return false;
}

void InsertAv1SequenceHeader(std::vector<std::uint8_t>& unit, const std::vector<std::uint8_t>& header) {
  if (unit.empty() || header.empty()) return;
  const auto obus = ParseAv1Obus(unit);
  const bool has_header = std::any_of(obus.begin(), obus.end(),
                                      [](const Av1ObuInfo& o) { return o.type == kAv1ObuSequenceHeader; });
  if (has_header) return;
  unit.insert(unit.begin(), header.begin(), header.end());
}

void StripIvfFrameHeader(std::vector<std::uint8_t>& unit) {
  if (unit.size() < 12) return;
  const std::uint32_t size = static_cast<std::uint32_t>(unit[0]) | (static_cast<std::uint32_t>(unit[1]) << 8) |
                             (static_cast<std::uint32_t>(unit[2]) << 16) |
                             (static_cast<std::uint32_t>(unit[3]) << 24);
  // The little-endian size must account for exactly the bytes after the 12-byte header: a size of
  // 4 needs a 16-byte unit. Widening to 64 bits keeps a huge size from wrapping into a match.
  if (size == 0 || static_cast<std::uint64_t>(size) + 12 != unit.size()) return;
  std::vector<Av1ObuInfo> obus;
  // A matching size alone could be chance, so the payload must also parse and hold an OBU worth
  // sending.
  if (!parse_range(unit, 12, unit.size(), obus) || obus.empty()) return;
  unit.erase(unit.begin(), unit.begin() + 12);
}

// Builds the result in `out` and replaces `unit` only at the very end, so an early return leaves
// the input untouched.
void ConvertAv1AnnexB(std::vector<std::uint8_t>& unit) {
  std::uint64_t tu_size = 0;
  std::size_t len = 0;
  if (!impl::read_leb128(unit, 0, unit.size(), tu_size, len)) return;
  // Plain OBU data can also start with a readable leb128, so the value must cover the rest of the
  // unit exactly.
  if (tu_size == 0 || tu_size != unit.size() - len) return;

  std::vector<std::uint8_t> out;
  out.reserve(unit.size() + 16);
  std::size_t pos = len;
  const std::size_t tu_end = unit.size();
  while (pos < tu_end) {
    std::uint64_t frame_size = 0;
    if (!impl::read_leb128(unit, pos, tu_end, frame_size, len)) return;
    pos += len;
    if (frame_size == 0 || frame_size > tu_end - pos) return;
    const std::size_t frame_end = pos + static_cast<std::size_t>(frame_size);
    while (pos < frame_end) {
      std::uint64_t obu_len = 0;
      if (!impl::read_leb128(unit, pos, frame_end, obu_len, len)) return;
      pos += len;
      if (obu_len == 0 || obu_len > frame_end - pos) return;
      const std::size_t obu_begin = pos;
      const std::size_t obu_end = pos + static_cast<std::size_t>(obu_len);
      const std::uint8_t header = unit[obu_begin];
      const std::size_t header_bytes = (header & kExtensionFlag) ? 2 : 1;
      if (obu_len < header_bytes) return;
      if (header & kHasSizeFlag) {
        if (obu_len <= header_bytes) return;
        std::uint64_t inner = 0;
        std::size_t inner_len = 0;
        if (!impl::read_leb128(unit, obu_begin + header_bytes, obu_end, inner, inner_len)) return;
        // An OBU with its own size field must agree with its outer length: one header byte, one
        // size byte and size 2 need a length of 4.
        if (header_bytes + inner_len + inner != obu_len) return;
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(obu_begin),
                   unit.begin() + static_cast<std::ptrdiff_t>(obu_end));
      } else {
        // Annex B OBUs usually carry no size field: without one an OBU would
        // swallow everything after it once the length prefixes are gone, so
        // each one gets its size written.
        out.push_back(static_cast<std::uint8_t>(header | kHasSizeFlag));
        if (header_bytes == 2) out.push_back(unit[obu_begin + 1]);
        // The written size counts payload only, while the Annex B length also includes the header:
        // length 3 with a one-byte header writes 2.
        impl::write_leb128(obu_len - header_bytes, out);
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(obu_begin + header_bytes),
                   unit.begin() + static_cast<std::ptrdiff_t>(obu_end));
      }
      pos = obu_end;
    }
  }
  if (out.empty() || ParseAv1Obus(out).empty()) return;
  unit = std::move(out);
}

void DropUnsendableAv1Obus(std::vector<std::uint8_t>& unit) {
  const auto obus = ParseAv1Obus(unit);
  if (obus.empty()) return;
  std::uint64_t expected = 0;
  bool complete = true;
  // Recorded OBUs that follow each other from offset 0 to the end mean nothing was skipped, and
  // the copy is avoided.
  for (const Av1ObuInfo& o : obus) {
    if (o.offset != expected) {
      complete = false;
      break;
    }
    expected += o.size;
  }
  if (complete && expected == unit.size()) return;
  std::vector<std::uint8_t> out;
  out.reserve(unit.size());
  for (const Av1ObuInfo& o : obus) {
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(o.offset),
               unit.begin() + static_cast<std::ptrdiff_t>(o.offset + o.size));
  }
  unit = std::move(out);
}

// The order matters: Annex B prefixes can only be recognised once IVF headers are gone, and
// ParseAv1Obus can only find droppable OBUs once the prefixes are gone.
void NormalizeAv1AccessUnit(std::vector<std::uint8_t>& unit) {
  if (unit.size() >= 12) {
    // DKIF opens the 32-byte IVF file header, which may precede the first frame header and so goes
    // first.
    if (unit.size() >= 32 && std::memcmp(unit.data(), "DKIF", 4) == 0) {
      unit.erase(unit.begin(), unit.begin() + 32);
    }
    StripIvfFrameHeader(unit);
  }
  if (unit.empty()) return;
  ConvertAv1AnnexB(unit);
  DropUnsendableAv1Obus(unit);
}

}  // namespace rtc_bridge
