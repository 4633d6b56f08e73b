// AV1 access-unit parsing and normalisation.
#include <gtest/gtest.h>

#include "rtc_bridge/av1.hpp"

namespace rtc_bridge {
namespace {

// An OBU with a size field: header byte of `type`, LEB128 size, payload.
Bytes obu(int type, Bytes payload, bool extension = false) {
  Bytes out{static_cast<std::uint8_t>((type << 3) | 0x02 | (extension ? 0x04 : 0))};
  if (extension) out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// The same OBU without a size field.
Bytes bare_obu(int type, Bytes payload) {
  Bytes out{static_cast<std::uint8_t>(type << 3)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
constexpr int kFrame = 6;
const Bytes kSeq = obu(1, {0xaa, 0xbb});
const Bytes kTd = obu(2, {});
const Bytes kFrameObu = obu(kFrame, {1, 2, 3, 4});

TEST(Av1Parse, ListsKeptObusAndFailsWhole) {
  EXPECT_TRUE(ParseAv1Obus({}).empty());
  EXPECT_TRUE(ParseAv1Obus({0x12, 0x00}).empty());  // a temporal delimiter alone
  EXPECT_FALSE(IsAv1Packetizable({0x12, 0x00}));
  auto list = ParseAv1Obus(cat({kSeq, kTd, kFrameObu}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, 1);
  EXPECT_EQ(list[0].size, 4u);
  EXPECT_EQ(list[1].offset, 6u);
  EXPECT_TRUE(list[1].has_size_field);
  // Without a size field an OBU runs to the end.
  auto bare = ParseAv1Obus(bare_obu(kFrame, {9, 9, 9}));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].size, 4u);
  EXPECT_TRUE(ParseAv1Obus(bare_obu(2, {9, 9})).empty());
  // An extension flag on the last byte, a size past the end: the whole parse fails.
  EXPECT_TRUE(ParseAv1Obus(cat({kSeq, Bytes{0x34}})).empty());
  EXPECT_TRUE(ParseAv1Obus(Bytes{0x32, 0x05, 1, 2}).empty());
  // A size field of nine bytes is read; a ninth byte with its top bit set is an error.
  Bytes nine{0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x07};
  EXPECT_EQ(ParseAv1Obus(nine).size(), 1u);
  nine[9] = 0x80;
  EXPECT_TRUE(ParseAv1Obus(nine).empty());
}

TEST(Av1SequenceHeader, IsExtractedAndInsertedOnce) {
  Bytes header;
  EXPECT_FALSE(ExtractAv1SequenceHeader(kFrameObu, header));
  EXPECT_TRUE(header.empty());
  ASSERT_TRUE(ExtractAv1SequenceHeader(cat({kTd, kSeq, kFrameObu}), header));
  EXPECT_EQ(header, kSeq);
  Bytes unit = kFrameObu;
  InsertAv1SequenceHeader(unit, header);
  EXPECT_EQ(unit, cat({kSeq, kFrameObu}));
  Bytes already = cat({kSeq, kFrameObu});
  InsertAv1SequenceHeader(already, obu(1, {0x01}));
  EXPECT_EQ(already, cat({kSeq, kFrameObu}));
}

TEST(Av1Normalize, RemovesFramingsAndUnsentObus) {
  struct Case {
    const char* name;
    Bytes in, out;
  };
  Bytes ivf_file(32, 0);
  ivf_file[0] = 'D';
  ivf_file[1] = 'K';
  ivf_file[2] = 'I';
  ivf_file[3] = 'F';
  const Bytes body = cat({kSeq, kFrameObu});
  Bytes frame_header{static_cast<std::uint8_t>(body.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes wrong_size = frame_header;
  wrong_size[0] = static_cast<std::uint8_t>(body.size() + 1);
  const std::vector<Case> cases = {
      {"plain unit unchanged", body, body},
      {"temporal delimiter dropped, order kept", cat({kSeq, kTd, kFrameObu}), body},
      {"IVF file header alone becomes empty", ivf_file, {}},
      {"IVF file and frame headers", cat({ivf_file, frame_header, body}), body},
      {"IVF frame header with a wrong size stays", cat({wrong_size, body}), cat({wrong_size, body})},
  };
  for (const auto& c : cases) {
    Bytes unit = c.in;
    NormalizeAv1AccessUnit(unit);
    EXPECT_EQ(unit, c.out) << c.name;
  }
}

// Annex B: temporal unit size, frame unit size, then OBU length + OBU (without size fields).
Bytes annexb(std::initializer_list<Bytes> obus) {
  Bytes frame;
  for (const auto& o : obus) {
    frame.push_back(static_cast<std::uint8_t>(o.size()));
    frame.insert(frame.end(), o.begin(), o.end());
  }
  Bytes tu{static_cast<std::uint8_t>(frame.size())};
  tu.insert(tu.end(), frame.begin(), frame.end());
  Bytes out{static_cast<std::uint8_t>(tu.size())};
  out.insert(out.end(), tu.begin(), tu.end());
  return out;
}

TEST(Av1AnnexB, ConvertsEveryObuWithASizeField) {
  // Several OBUs in one unit: each needs its size field to stay apart.
  Bytes unit = annexb({bare_obu(2, {}), bare_obu(1, {0xaa, 0xbb}), bare_obu(kFrame, {1, 2, 3, 4})});
  NormalizeAv1AccessUnit(unit);
  EXPECT_EQ(unit, cat({kSeq, kFrameObu}));
  auto obus = ParseAv1Obus(unit);
  ASSERT_EQ(obus.size(), 2u);
  EXPECT_EQ(obus[1].type, kFrame);
  // OBUs that already carry a size field keep it.
  Bytes sized = annexb({kSeq, kFrameObu});
  ConvertAv1AnnexB(sized);
  EXPECT_EQ(sized, cat({kSeq, kFrameObu}));
  // A temporal-unit size one short of the rest is not Annex B.
  Bytes short_tu = annexb({bare_obu(kFrame, {1, 2})});
  short_tu[0] -= 1;
  const Bytes before = short_tu;
  ConvertAv1AnnexB(short_tu);
  EXPECT_EQ(short_tu, before);
  // A unit holding only a temporal delimiter is left alone.
  Bytes td_only = annexb({bare_obu(2, {})});
  const Bytes td_before = td_only;
  ConvertAv1AnnexB(td_only);
  EXPECT_EQ(td_only, td_before);
}

}  // namespace
}  // namespace rtc_bridge
