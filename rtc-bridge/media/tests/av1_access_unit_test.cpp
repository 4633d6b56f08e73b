/*
 * Checks the AV1 access unit helpers on small hand-built byte strings, from the OBU walk and
 * leb128 coding up to full normalization. Expected results are exact bytes, so a change in
 * offsets, size fields or OBU order shows up directly. Many cases feed malformed input and require
 * that parsing yields nothing or that the unit stays unchanged.
 */
#include "rtc_bridge/media/av1_access_unit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rtc_bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// OBU header bytes: type << 3, 0x02 size field, 0x04 extension.
constexpr std::uint8_t kTd = 0x10;        // temporal delimiter, no size field
// The sized constants equal the unsized ones with 0x02 set, the bit ConvertAv1AnnexB adds when it
// writes a size.
constexpr std::uint8_t kTdSized = 0x12;   // temporal delimiter with size field
constexpr std::uint8_t kSeq = 0x08;       // sequence header, no size field
constexpr std::uint8_t kSeqSized = 0x0a;  // sequence header with size field
constexpr std::uint8_t kFrame = 0x30;     // frame, no size field
constexpr std::uint8_t kFrameSized = 0x32;
constexpr std::uint8_t kPaddingSized = 0x7a;
constexpr std::uint8_t kTileListSized = 0x42;

// Expected entries list offset, total size, type and whether a size field was present. Offsets and
// sizes include the header bytes.
TEST(Av1Parse, Table) {
  struct Case {
    std::string name;
    Bytes in;
    std::vector<Av1ObuInfo> want;
  };
  // In the nine-byte case 0x81 supplies the value 1 and the rest add zero bits, so the OBU spans 1
  // + 9 + 1 = 11 bytes. In the last case the frame sits at 3 + 2 + 3 + 2 = 10, since skipped OBUs
  // still advance the position.
  const Case cases[] = {
      {"empty", {}, {}},
      {"temporal delimiter with size field only", {kTdSized, 0x00}, {}},
      {"first OBU without size field reaches the end", {kFrame, 1, 2, 3}, {{0, 4, 6, false}}},
      {"temporal delimiter without size field swallows the rest", {kTd, kFrameSized, 0x01, 0xaa}, {}},
      {"extension flag on the last byte fails the whole parse", {kFrameSized, 0x01, 0xaa, 0x0c}, {}},
      {"extension byte is skipped", {kFrameSized | 0x04, 0x55, 0x01, 0xaa}, {{0, 4, 6, true}}},
      {"size past the end fails", {kFrameSized, 0x05, 0xaa}, {}},
      {"size field cut short fails", {kFrameSized, 0x80}, {}},
      {"nine-byte size field is read",
       {kFrameSized, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xaa},
       {{0, 11, 6, true}}},
      {"ninth size byte with its top bit set fails",
       {kFrameSized, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xaa},
       {}},
      {"unsent types are skipped, offsets kept",
       {kSeqSized, 0x01, 0xaa, kTdSized, 0x00, kPaddingSized, 0x01, 0x00, kTileListSized, 0x00, kFrameSized,
        0x01, 0xbb},
       {{0, 3, 1, true}, {10, 3, 6, true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAv1Obus(c.in), c.want) << c.name;
    // Packetizable must mean exactly a non-empty parse, so malformed units and units with only
    // unsent types both count as not packetizable.
    EXPECT_EQ(IsAv1Packetizable(c.in), !c.want.empty()) << c.name;
  }
}

TEST(Av1Leb128, RoundTrip) {
  // The values sit on either side of length changes: 127 takes one byte and 128 two, 16383 two and
  // 16384 three. 2^63 - 1 fills all nine bytes the reader accepts.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 56) - 1, (1ull << 63) - 1}) {
    Bytes b;
    impl::write_leb128(v, b);
    std::uint64_t got = 0;
    std::size_t len = 0;
    ASSERT_TRUE(impl::read_leb128(b, 0, b.size(), got, len)) << v;
    EXPECT_EQ(got, v);
    EXPECT_EQ(len, b.size());
  }
}

TEST(Av1SequenceHeader, ExtractAndInsert) {
  const Bytes header{kSeqSized, 0x02, 0xaa, 0xbb};
  // Filled beforehand so the failed extraction can be seen to leave the output untouched.
  Bytes out{9, 9};
  EXPECT_FALSE(ExtractAv1SequenceHeader({kFrameSized, 0x01, 0xcc}, out));
  EXPECT_EQ(out, (Bytes{9, 9}));
  EXPECT_TRUE(ExtractAv1SequenceHeader({kTdSized, 0x00, kSeqSized, 0x02, 0xaa, 0xbb, kFrameSized, 0x01, 0xcc}, out));
  EXPECT_EQ(out, header);

  Bytes keyframe{kFrameSized, 0x01, 0xcc};
  InsertAv1SequenceHeader(keyframe, header);
  EXPECT_EQ(keyframe, (Bytes{kSeqSized, 0x02, 0xaa, 0xbb, kFrameSized, 0x01, 0xcc}));

  // Its own sequence header differs from `header`, so both a replacement and a second copy would
  // be noticed.
  Bytes has_own{kSeqSized, 0x01, 0x11, kFrameSized, 0x01, 0xcc};
  const Bytes before = has_own;
  InsertAv1SequenceHeader(has_own, header);
  EXPECT_EQ(has_own, before);

  // An empty unit must stay empty; otherwise a lone sequence header would pass for a frame.
  Bytes empty;
  InsertAv1SequenceHeader(empty, header);
  EXPECT_TRUE(empty.empty());
}

// Builds an IVF frame with a little-endian size that need not match the payload, so tests can
// produce wrong sizes too.
Bytes ivf_frame(const Bytes& payload, std::uint32_t size_field) {
  Bytes b{static_cast<std::uint8_t>(size_field), static_cast<std::uint8_t>(size_field >> 8),
          static_cast<std::uint8_t>(size_field >> 16), static_cast<std::uint8_t>(size_field >> 24)};
  b.resize(12, 0x77);  // timestamp
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Av1Normalize, IvfHeaders) {
  // Once the 32-byte file header is removed nothing is left, which exercises the early return
  // before the Annex B step.
  Bytes file_header_only{'D', 'K', 'I', 'F'};
  file_header_only.resize(32, 0);
  NormalizeAv1AccessUnit(file_header_only);
  EXPECT_TRUE(file_header_only.empty());

  const Bytes payload{kFrameSized, 0x02, 0xaa, 0xbb};
  Bytes framed = ivf_frame(payload, 4);
  NormalizeAv1AccessUnit(framed);
  EXPECT_EQ(framed, payload);

  Bytes with_file{'D', 'K', 'I', 'F'};
  with_file.resize(32, 0);
  const Bytes frame = ivf_frame(payload, 4);
  with_file.insert(with_file.end(), frame.begin(), frame.end());
  NormalizeAv1AccessUnit(with_file);
  EXPECT_EQ(with_file, payload);

  // The payload has 4 bytes, so the unit has 16. Sizes 3 and 5 would imply 15 and 17, and 0 is
  // refused outright. StripIvfFrameHeader is called directly to keep the later steps out of the
  // result.
  for (std::uint32_t wrong : {0u, 3u, 5u}) {
    Bytes b = ivf_frame(payload, wrong);
    const Bytes before = b;
    StripIvfFrameHeader(b);
    EXPECT_EQ(b, before) << "size field " << wrong;
  }
}

TEST(Av1Normalize, AnnexB) {
  // temporal unit: size 10; frame unit: size 9; OBUs TD (1), sequence header (3), frame (2),
  // all without size fields as Annex B writes them.
  const Bytes annexb{0x0a, 0x09, 0x01, kTd, 0x03, kSeq, 0xaa, 0xbb, 0x02, kFrame, 0xcc};

  Bytes converted = annexb;
  ConvertAv1AnnexB(converted);
  // Every OBU keeps its own size: a unit of several OBUs stays parseable.
  EXPECT_EQ(converted, (Bytes{kTdSized, 0x00, kSeqSized, 0x02, 0xaa, 0xbb, kFrameSized, 0x01, 0xcc}));

  // The same input through the full chain also loses the temporal delimiter, which
  // ConvertAv1AnnexB alone keeps.
  Bytes normalized = annexb;
  NormalizeAv1AccessUnit(normalized);
  EXPECT_EQ(normalized, (Bytes{kSeqSized, 0x02, 0xaa, 0xbb, kFrameSized, 0x01, 0xcc}));
  const auto obus = ParseAv1Obus(normalized);
  ASSERT_EQ(obus.size(), 2u);
  EXPECT_EQ(obus[0].type, kAv1ObuSequenceHeader);
  EXPECT_EQ(obus[1].type, 6);

  // OBUs that already carry a size field are copied as they are.
  Bytes sized{0x08, 0x07, 0x02, kTdSized, 0x00, 0x03, kFrameSized, 0x01, 0xcc};
  NormalizeAv1AccessUnit(sized);
  EXPECT_EQ(sized, (Bytes{kFrameSized, 0x01, 0xcc}));

  struct Case {
    std::string name;
    Bytes in;
  };
  // Each entry trips a different check. With inner size 2 the OBU would need 1 + 1 + 2 = 4 bytes,
  // but its length says 3. The last entry converts without error and is refused only because the
  // result has nothing to send.
  const Case unchanged[] = {
      {"temporal-unit size one short", {0x09, 0x09, 0x01, kTd, 0x03, kSeq, 0xaa, 0xbb, 0x02, kFrame, 0xcc}},
      {"frame unit runs past the temporal unit", {0x03, 0x05, 0x01, kTd}},
      {"zero frame unit", {0x02, 0x00, 0x00}},
      {"zero OBU length", {0x03, 0x02, 0x00, 0x00}},
      {"OBUs do not fill the frame unit", {0x04, 0x03, 0x01, kFrame, 0x00}},
      {"extension OBU of one byte", {0x03, 0x02, 0x01, kFrame | 0x04}},
      {"inner size disagrees with the OBU length", {0x05, 0x04, 0x03, kFrameSized, 0x02, 0xcc}},
      {"only a temporal delimiter", {0x03, 0x02, 0x01, kTd}},
  };
  for (const auto& c : unchanged) {
    Bytes b = c.in;
    ConvertAv1AnnexB(b);
    EXPECT_EQ(b, c.in) << c.name;
  }
}

TEST(Av1Normalize, DropsUnsentObusKeepingOrder) {
  // The delimiter lies between two kept OBUs, so the gap at offset 3 forces DropUnsendableAv1Obus
  // to rebuild the unit.
  Bytes unit{kSeqSized, 0x01, 0xaa, kTdSized, 0x00, kFrameSized, 0x01, 0xbb};
  NormalizeAv1AccessUnit(unit);
  EXPECT_EQ(unit, (Bytes{kSeqSized, 0x01, 0xaa, kFrameSized, 0x01, 0xbb}));

  Bytes clean{kFrameSized, 0x01, 0xbb};
  NormalizeAv1AccessUnit(clean);
  EXPECT_EQ(clean, (Bytes{kFrameSized, 0x01, 0xbb}));

  // The first byte sets both the extension and size flags, and the size that follows never
  // terminates. The parse fails, and a unit that cannot be parsed must not be emptied.
  Bytes garbage{0xff, 0xff, 0xff};
  const Bytes before = garbage;
  DropUnsendableAv1Obus(garbage);
  EXPECT_EQ(garbage, before);
}

}  // namespace
}  // namespace rtc_bridge
