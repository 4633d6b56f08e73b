// Annotation packets, file-channel frames and digest texts.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "qev/proto/packets.hpp"

namespace qev::proto {
namespace {

using test::error_text;
using B = std::vector<std::uint8_t>;

TEST(AnnotationPacket, DecodesEveryKindAndRefusesWrongLengths) {
  struct Case {
    std::string_view name;
    B bytes;
    std::string want;  // "<ok>", "<none>" or the error text
  };
  B stroke2(16, 0);
  stroke2[0] = 2;
  stroke2[7] = 2;
  B stroke0(8, 0);
  stroke0[0] = 2;
  B stroke33(8, 0);
  stroke33[0] = 2;
  stroke33[7] = 33;
  B stroke2_12(12, 0);
  stroke2_12[0] = 2;
  stroke2_12[7] = 2;
  B big(257, 0x03);
  const Case cases[] = {
      {"pointer", B(7, 0), "<ok>"},
      {"pointer of 6", B(6, 0), "packet of 6 bytes has the wrong length for type 0x00"},
      {"pointer of 8", B(8, 0), "packet of 8 bytes has the wrong length for type 0x00"},
      {"pointer off", {1, 0x34, 0x12}, "<ok>"},
      {"pointer off of 2", {1, 0}, "packet of 2 bytes has the wrong length for type 0x01"},
      {"pointer off of 4", {1, 0, 0, 0}, "packet of 4 bytes has the wrong length for type 0x01"},
      {"stroke of 7", {2, 0, 0, 0, 0, 0, 0}, "packet of 7 bytes has the wrong length for type 0x02"},
      {"stroke with 0 points", stroke0, "stroke packet carries 0 points, allowed are 1 to 32"},
      {"stroke with 33 points", stroke33, "stroke packet carries 33 points, allowed are 1 to 32"},
      {"stroke of 2 in 12 bytes", stroke2_12, "packet of 12 bytes has the wrong length for type 0x02"},
      {"stroke of 2 in 16 bytes", stroke2, "<ok>"},
      {"unknown kind 0x03", {3, 1, 2}, "<none>"},
      {"unknown kind 0xff", {0xff}, "<none>"},
      {"257 bytes", big, "frame of 257 bytes exceeds the limit of 256 bytes"},
      {"empty", {}, "frame is empty"},
  };
  for (const auto& c : cases) {
    auto r = AnnotationPacket::decode(c.bytes);
    std::string got = !r.ok() ? text(r.error()) : r->has_value() ? "<ok>" : "<none>";
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto off = AnnotationPacket::decode(B{1, 0x34, 0x12});
  EXPECT_EQ(std::get<PointerOff>((*off)->body).seq, 4660);
}

TEST(AnnotationPacket, EncodesLittleEndianAndRoundTrips) {
  AnnotationPacket p{Pointer{0x0102, 0x0304, 0xFFFF}};
  EXPECT_EQ(*p.encode(), (B{0, 2, 1, 4, 3, 0xff, 0xff}));
  Stroke s{0x01020304, 7, {}};
  for (std::uint16_t i = 0; i < 32; ++i) s.points.push_back({i, static_cast<std::uint16_t>(1000 + i)});
  AnnotationPacket sp{s};
  auto bytes = sp.encode();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 136u);
  EXPECT_EQ((*bytes)[1], 0x04);
  EXPECT_EQ(**AnnotationPacket::decode(*bytes), sp);
  EXPECT_EQ(read_stroke_points(*bytes, 32).back(), (StrokePoint{31, 1031}));
  B one{2, 0, 0, 0, 0, 0, 0, 1, 1, 0, 2, 0};
  EXPECT_EQ(read_stroke_points(one, 1), (std::vector<StrokePoint>{{1, 2}}));
  // A count larger than the buffer holds reads only the whole points present.
  B short_by_two{2, 0, 0, 0, 0, 0, 0, 2, 1, 0, 2, 0, 3, 0};
  EXPECT_EQ(read_stroke_points(short_by_two, 2), (std::vector<StrokePoint>{{1, 2}}));
  EXPECT_TRUE(read_stroke_points(B{2, 0, 0, 0, 0, 0, 0, 1}, 1).empty());
  EXPECT_TRUE(read_stroke_points(B{}, 32).empty());
  s.points.push_back({});
  EXPECT_EQ(error_text(AnnotationPacket{s}.encode()), "stroke packet carries 33 points, allowed are 1 to 32");
  EXPECT_EQ(error_text(AnnotationPacket{Stroke{}}.encode()), "stroke packet carries 0 points, allowed are 1 to 32");
}

TEST(FileChannelFrame, HeaderAndPayloadBounds) {
  Uuid tid = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  B payload(FILE_CHUNK_LIMIT, 9);
  auto f = FileChannelFrame::encode(tid, 0x01020304, payload);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 16405u);
  EXPECT_EQ((*f)[0], 0x01);
  EXPECT_EQ((*f)[1], 0x00);
  EXPECT_EQ((*f)[16], 0xff);
  EXPECT_EQ((*f)[17], 0x04);
  EXPECT_EQ((*f)[20], 0x01);
  payload.push_back(1);
  EXPECT_EQ(error_text(FileChannelFrame::encode(tid, 0, payload)), "field `payload` has an invalid value");
  EXPECT_EQ(error_text(FileChannelFrame::encode(tid, 0, B{})), "field `payload` has an invalid value");
}

TEST(Sha256Text, LowerCaseOutEitherCaseIn) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(encode_sha256_hex(zero), std::string(64, '0'));
  std::string upper = "ABCDEF" + std::string(58, '0');
  auto d = decode_sha256_hex(upper);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(encode_sha256_hex(*d), "abcdef" + std::string(58, '0'));
  EXPECT_EQ(decode_sha256_hex("abcdef" + std::string(58, '0')), d);
  EXPECT_FALSE(decode_sha256_hex(std::string(63, '0')));
  EXPECT_FALSE(decode_sha256_hex(std::string(65, '0')));
  EXPECT_FALSE(decode_sha256_hex("g" + std::string(63, '0')));
}

}  // namespace
}  // namespace qev::proto
