#include <gtest/gtest.h>

#include "geometry.hpp"
#include "qev/media/frame_packet.hpp"

namespace qev::media {
namespace {

TEST(Packet, HeaderBytes) {
  PacketHeader h{
      PacketFormat::Rgba, true, 0x01020304, 5, 0x1122334455667788ull, 320, 180, 1920, 1080,
      123456789};
  std::array<std::uint8_t, kPacketHeaderSize> bytes{};
  write_packet_header(h, bytes);
  const std::array<std::uint8_t, kPacketHeaderSize> want{
      'Q',  'E',  'V',  'F',  1,    1,    1,    0,     //
      0x04, 0x03, 0x02, 0x01, 5,    0,    0,    0,     //
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  //
      0x40, 0x01, 0,    0,    180,  0,    0,    0,     //
      0x80, 0x07, 0,    0,    0x38, 0x04, 0,    0,     //
      0x15, 0xcd, 0x5b, 0x07, 0,    0,    0,    0};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(read_packet_header(bytes), h);
  for (std::size_t at : {0u, 4u, 5u, 6u, 7u}) {
    auto bad = bytes;
    bad[at] = 2;
    EXPECT_FALSE(read_packet_header(bad)) << at;
  }
  EXPECT_FALSE(read_packet_header(std::span(bytes).first(47)));
}

TEST(Packet, PayloadSizes) {
  EXPECT_EQ(packet_payload_size(PacketFormat::I420, 3, 3), 9u + 2 * 4);
  EXPECT_EQ(packet_payload_size(PacketFormat::Rgba, 3, 3), 36u);
}

TEST(Packet, Geometry) {
  struct Case {
    const char* name;
    FrameKind kind;
    std::uint32_t sw, sh, tw, th;
    std::uint32_t w, h;
    SourceRect rect;
  };
  const Case cases[] = {
      {"screen wide into square",
       FrameKind::Screen,
       1920,
       1080,
       320,
       320,
       320,
       180,
       {0, 0, 1920, 1080}},
      {"screen tall into wide",
       FrameKind::Screen,
       1080,
       1920,
       640,
       360,
       203,
       360,
       {0, 0, 1080, 1920}},
      {"screen rounds half up", FrameKind::Screen, 4, 1, 2, 2, 2, 1, {0, 0, 4, 1}},
      {"screen thin stays one row", FrameKind::Screen, 8192, 1, 100, 100, 100, 1, {0, 0, 8192, 1}},
      {"camera wide into square",
       FrameKind::Camera,
       1280,
       720,
       200,
       200,
       200,
       200,
       {280, 0, 1000, 720}},
      {"camera tall into wide",
       FrameKind::Camera,
       720,
       1280,
       200,
       100,
       200,
       100,
       {0, 460, 720, 820}},
  };
  for (const auto& c : cases) {
    const auto g = impl::packet_geometry(c.kind, c.sw, c.sh, c.tw, c.th);
    EXPECT_EQ(g.width, c.w) << c.name;
    EXPECT_EQ(g.height, c.h) << c.name;
    EXPECT_DOUBLE_EQ(g.rect.x0, c.rect.x0) << c.name;
    EXPECT_DOUBLE_EQ(g.rect.x1, c.rect.x1) << c.name;
    EXPECT_DOUBLE_EQ(g.rect.y0, c.rect.y0) << c.name;
    EXPECT_DOUBLE_EQ(g.rect.y1, c.rect.y1) << c.name;
  }
}

}  // namespace
}  // namespace qev::media
