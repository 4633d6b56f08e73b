// The decoder's backlog counts each DATA chunk's payload once, whatever the
// peer repeats, reorders or garbles, lets go of messages a FORWARD-TSN
// abandons, and stops reading past its cap.
#include <gtest/gtest.h>

#include <vector>

#include "data_channel/sctp_abort.hpp"
#include "data_channel/sctp_backlog.hpp"

namespace rtc_bridge::test {
namespace {

constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kBegin = 2, kMiddle = 0, kEnd = 1;

struct Chunk {
  std::uint8_t type = 0;  // DATA
  std::uint32_t tsn = 0;  // for FORWARD-TSN: the new cumulative TSN
  std::size_t payload = 0;
  std::size_t declared = 0;  // the length field, when not the true one
  std::uint8_t flags = kBegin | kEnd;
};

Chunk fragment(std::uint32_t tsn, std::uint8_t flags, std::size_t payload) {
  return {0, tsn, payload, 0, flags};
}
Chunk forward(std::uint32_t cumulative) {
  return {kForwardTsn, cumulative, 0};
}

void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> packet(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> out(12, 0);
  for (const auto& c : chunks) {
    const std::size_t length = c.type == 0             ? 16 + c.payload
                               : c.type == kForwardTsn ? 8 + c.payload
                                                       : 4 + c.payload;
    out.push_back(c.type);
    out.push_back(c.type == 0 ? c.flags : 0);
    put(out, static_cast<std::uint32_t>(c.declared ? c.declared : length), 2);
    if (c.type == kForwardTsn) put(out, c.tsn, 4);
    if (c.type == 0) {
      put(out, c.tsn, 4);
      put(out, 1, 2);  // stream
      put(out, 0, 2);  // sequence
      put(out, 53, 4);
    }
    out.insert(out.end(), c.payload, 0x5a);
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

TEST(SctpBacklog, CountsEachChunkOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<Chunk>> packets;
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"in order, two chunks in a packet", {{{0, 10, 100}, {0, 11, 50}}, {{0, 12, 7}}}, 157},
      {"a retransmission", {{{0, 10, 100}}, {{0, 11, 40}}, {{0, 11, 40}}, {{0, 10, 100}}}, 140},
      {"a gap filled late, then repeated",
       {{{0, 10, 1}}, {{0, 12, 4}}, {{0, 11, 2}}, {{0, 12, 4}}, {{0, 11, 2}}},
       7},
      {"across the TSN wrap", {{{0, 0xffffffff, 3}}, {{0, 0, 5}}, {{0, 0xffffffff, 3}}}, 8},
      {"control chunks only", {{{3, 0, 12}, {4, 0, 0}}}, 0},
      {"a chunk longer than its packet", {{{0, 10, 8}, {0, 11, 8, 400}}}, 8},
      {"a length below the chunk header", {{{0, 10, 8, 2}, {0, 11, 8}}}, 0},
      {"an abandoned message leaves with the FORWARD-TSN",
       {{fragment(10, kBegin, 100)}, {fragment(11, kMiddle, 100)}, {forward(12)}},
       0},
      {"a whole message before the FORWARD-TSN stays",
       {{fragment(10, kBegin, 50), fragment(11, kEnd, 50)},
        {fragment(12, kBegin, 30)},
        {forward(13)}},
       100},
      {"a whole message arrived out of order stays",
       {{{0, 9, 1}}, {fragment(11, kEnd, 5)}, {fragment(10, kBegin, 5)}, {forward(11)}},
       11},
      {"fragments past the new cumulative TSN stay",
       {{fragment(10, kBegin, 10)}, {fragment(12, kBegin, 20)}, {forward(11)}},
       20},
      {"a fragment repeated after the FORWARD-TSN counts no more",
       {{fragment(10, kBegin, 40)},
        {forward(11)},
        {fragment(10, kBegin, 40)},
        {fragment(11, kEnd, 40)}},
       0},
      {"a FORWARD-TSN in the packet of the fragments",
       {{fragment(10, kBegin, 8), fragment(11, kMiddle, 8), forward(12)}},
       0},
      {"single-chunk messages are never released", {{{0, 10, 5}}, {forward(10)}}, 5},
      {"an abandoned message across the TSN wrap",
       {{fragment(0xffffffff, kBegin, 8)}, {fragment(0, kMiddle, 8)}, {forward(1)}},
       0},
      {"a FORWARD-TSN too short to read",
       {{fragment(10, kBegin, 9)}, {{kForwardTsn, 11, 0, 4}}},
       9},
  };
  for (const auto& c : cases) {
    impl::SctpBacklog backlog(nullptr);
    for (const auto& p : c.packets) EXPECT_TRUE(backlog.enter(packet(p))) << c.name;
    EXPECT_EQ(backlog.backlog(), c.counted) << c.name;
    backlog.leave(c.counted);
    EXPECT_EQ(backlog.backlog(), 0u) << c.name;
  }
  impl::SctpBacklog backlog(nullptr);
  EXPECT_TRUE(backlog.enter(std::vector<std::uint8_t>(5, 0))) << "shorter than the common header";
}

TEST(SctpBacklog, PastTheCapEveryLaterPacketIsDroppedAndTheOwnerToldOnce) {
  int told = 0;
  impl::SctpBacklog backlog([&] { ++told; }, 1000);
  EXPECT_TRUE(backlog.enter(packet({{0, 1, 600}})));
  backlog.leave(300);
  EXPECT_TRUE(backlog.enter(packet({{0, 2, 700}})));  // 1000: at the cap
  EXPECT_FALSE(backlog.enter(packet({{0, 3, 1}})));
  EXPECT_EQ(told, 1);
  backlog.leave(1000);  // draining does not reopen it
  const auto later = packet({{3, 0, 12}});
  EXPECT_FALSE(backlog.enter(later));
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(backlog.over_cap());
  EXPECT_EQ(backlog.peak(), 1000u);
  EXPECT_EQ(backlog.dropped(), packet({{0, 3, 1}}).size() + later.size());
}

// The ABORT that ends the association for the remote: the remote's tag and
// ports from what went out before, a checksum the remote accepts, and
// nothing sent after it.
TEST(SctpAbort, AnAbortTheRemoteAcceptsAndNothingAfterIt) {
  // CRC-32C check value of 32 zero bytes (RFC 3720).
  EXPECT_EQ(impl::sctp_checksum(std::vector<std::uint8_t>(32, 0)), 0x8A9136AAu);

  impl::SctpAbort abort;
  std::vector<std::uint8_t> init(16, 0);  // INIT: tag zero
  init[0] = 0x13, init[1] = 0x88, init[2] = 0x13, init[3] = 0x88;
  EXPECT_FALSE(abort.outgoing(init).has_value());
  auto sack = init;
  sack[4] = 0xde, sack[5] = 0xad, sack[6] = 0xbe, sack[7] = 0xef, sack[12] = 3;
  EXPECT_FALSE(abort.outgoing(sack).has_value());
  EXPECT_FALSE(abort.sent());

  const auto out = abort.arm();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(out->begin(), out->begin() + 8),
            std::vector<std::uint8_t>(sack.begin(), sack.begin() + 8));
  EXPECT_EQ((*out)[12], 6);  // ABORT, T bit clear
  EXPECT_EQ((*out)[15], 4);
  const std::uint32_t crc = impl::sctp_checksum(*out);
  EXPECT_EQ((*out)[8] | (*out)[9] << 8 | (*out)[10] << 16 | std::uint32_t((*out)[11]) << 24, crc);
  EXPECT_TRUE(abort.sent());
  EXPECT_FALSE(abort.arm().has_value());  // once
  const auto later = abort.outgoing(sack);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty());  // dropped

  // Armed before any tag was seen: the next packet becomes the ABORT.
  impl::SctpAbort early;
  EXPECT_FALSE(early.outgoing(init).has_value());
  EXPECT_FALSE(early.arm().has_value());
  EXPECT_EQ(early.outgoing(sack), out);
  EXPECT_TRUE(early.sent());
}

}  // namespace
}  // namespace rtc_bridge::test
