// The decoder's backlog counts each DATA chunk's payload once, whatever the
// peer repeats, reorders or garbles, lets go of messages a FORWARD-TSN
// abandons, and stops reading past its cap.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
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
  std::vector<std::vector<std::uint8_t>> seen;  // what was dropped after the cap
  impl::SctpBacklog backlog(
      [&] { ++told; }, 1000,
      [&](std::span<const std::uint8_t> p) { seen.emplace_back(p.begin(), p.end()); });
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
  EXPECT_EQ(seen, std::vector<std::vector<std::uint8_t>>{later});
}

std::vector<std::uint8_t> tagged(std::vector<std::uint8_t> p, std::uint32_t tag) {
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(tag >> (8 * (3 - i)));
  return p;
}
// An ABORT chunk after the common header; flag 1 marks a reflected tag.
std::vector<std::uint8_t> abort_chunk(std::uint32_t tag, std::uint8_t flags = 0) {
  auto p = tagged(packet({{6}}), tag);
  p[13] = flags;
  return p;
}

// An INIT (type 1) or INIT ACK (2) naming `initiate` as its sender's tag.
std::vector<std::uint8_t> init_chunk(std::uint8_t type, std::uint32_t tag, std::uint32_t initiate) {
  auto p = tagged(packet({{type, 0, 16}}), tag);
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(initiate >> (8 * (3 - i)));
  return p;
}

// A packet of one chunk of `type` (no value) under `tag`.
std::vector<std::uint8_t> control_chunk(std::uint8_t type, std::uint32_t tag) {
  return tagged(packet({{type}}), tag);
}

constexpr std::uint8_t kSack = 3, kCookieEcho = 10, kCookieAck = 11;
constexpr std::uint32_t kOurs = 0x11223344, kTheirs = 0x55667788, kOther = 0x99aabbcc;

// The handshakes our stack makes, seen from the probes: what it sends
// (`sent`) and what the remote sends (`enter`), in order. Each leaves the
// tags kOurs and kTheirs agreed.
struct Step {
  bool ours;  // sent by our stack
  std::vector<std::uint8_t> packet;
};
struct Handshake {
  const char* name;
  std::vector<Step> steps;
};
const std::vector<Handshake>& handshakes() {
  static const std::vector<Handshake> all = {
      {"ours, up at the remote's COOKIE ACK",
       {{true, init_chunk(1, 0, kOurs)},
        {false, init_chunk(2, kOurs, kTheirs)},
        {true, control_chunk(kCookieEcho, kTheirs)},
        {false, control_chunk(kCookieAck, kOurs)}}},
      {"the remote's, up at its COOKIE ECHO",
       {{false, init_chunk(1, 0, kTheirs)},
        {true, init_chunk(2, kTheirs, kOurs)},
        {false, control_chunk(kCookieEcho, kOurs)}}},
      {"both at once, up at our first SACK",
       {{true, init_chunk(1, 0, kOurs)},
        {false, init_chunk(1, 0, kTheirs)},
        {true, init_chunk(2, kTheirs, kOurs)},
        {false, init_chunk(2, kOurs, kTheirs)},
        {true, control_chunk(kCookieEcho, kTheirs)},
        {true, control_chunk(kSack, kTheirs)}}},
  };
  return all;
}

void shake(impl::SctpBacklog& backlog, const Handshake& h) {
  for (const auto& step : h.steps) {
    if (step.ours) {
      backlog.sent(step.packet);
    } else {
      EXPECT_FALSE(backlog.agreed()) << h.name;
      EXPECT_TRUE(backlog.enter(step.packet)) << h.name;
    }
  }
  EXPECT_TRUE(backlog.agreed()) << h.name;
}

// The remote's ABORT never reaches the decoder once the handshake is done:
// with the handshake's tags it ends the connection instead, once, and nothing
// of the remote's reaches the decoder after it; with other tags it is
// dropped. Nor does anything the remote sends change those tags: a packet
// under another tag or naming a new one (an INIT or INIT ACK) is dropped, and
// the real ABORT after it still ends the connection.
TEST(SctpBacklog, TheRemotesAbortIsKeptFromTheDecoderAndEndsTheConnectionOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> steering;  // each dropped, the tags kept
    std::vector<std::uint8_t> ending;
  };
  const std::vector<Case> cases = {
      {"our tag", {}, abort_chunk(kOurs)},
      {"the remote's own, reflected", {}, abort_chunk(kTheirs, 1)},
      {"bundled after a SACK", {}, tagged(packet({{3, 0, 12}, {6}}), kOurs)},
      {"after a packet under another tag",
       {control_chunk(kSack, kOther), tagged(packet({{0, 7, 10}}), kOther)},
       abort_chunk(kOurs)},
      {"after an INIT ACK naming another tag",
       {init_chunk(2, kOurs, kOther)},
       abort_chunk(kTheirs, 1)},
      {"after a new INIT", {init_chunk(1, 0, kOther)}, abort_chunk(kTheirs, 1)},
      {"after ABORTs with the T bit under other tags",
       {abort_chunk(kOther, 1), abort_chunk(kOurs, 1)},
       abort_chunk(kTheirs, 1)},
      {"after all of them",
       {control_chunk(kSack, kOther), init_chunk(2, kOther, kOther), init_chunk(1, 0, kOther),
        abort_chunk(kOther, 1), abort_chunk(kTheirs)},
       abort_chunk(kOurs)},
  };
  for (const auto& h : handshakes()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(h.name) + ": " + c.name);
      int told = 0;
      impl::SctpBacklog backlog(nullptr, 1000, {}, [&] { ++told; });
      EXPECT_TRUE(backlog.enter(abort_chunk(kOurs))) << "before the handshake, the stack's own";
      EXPECT_TRUE(backlog.enter(abort_chunk(kTheirs, 1)));
      shake(backlog, h);
      EXPECT_TRUE(backlog.enter(tagged(packet({{0, 1, 10}}), kOurs)));
      for (const auto& p : c.steering) EXPECT_FALSE(backlog.enter(p));
      for (const auto& p : {abort_chunk(kOther), abort_chunk(kOther, 1), abort_chunk(kOurs, 1)})
        EXPECT_FALSE(backlog.enter(p)) << "an ABORT under other tags";
      EXPECT_TRUE(backlog.enter(tagged(packet({{0, 7, 10}}), kOurs)))
          << "a TSN first seen under another tag counts when it comes under ours";
      EXPECT_EQ(backlog.backlog(), 20u);
      EXPECT_EQ(told, 0);
      EXPECT_FALSE(backlog.enter(c.ending));
      EXPECT_TRUE(backlog.aborted());
      EXPECT_FALSE(backlog.enter(abort_chunk(kTheirs, 1))) << "an answer after the end";
      EXPECT_FALSE(backlog.enter(tagged(packet({{0, 2, 10}}), kOurs))) << "data after the end";
      EXPECT_EQ(told, 1);
      EXPECT_FALSE(backlog.over_cap());
    }
  }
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

  const auto out = abort.arm({});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(out->begin(), out->begin() + 8),
            std::vector<std::uint8_t>(sack.begin(), sack.begin() + 8));
  EXPECT_EQ((*out)[12], 6);  // ABORT, T bit clear
  EXPECT_EQ((*out)[15], 4);
  const std::uint32_t crc = impl::sctp_checksum(*out);
  EXPECT_EQ((*out)[8] | (*out)[9] << 8 | (*out)[10] << 16 | std::uint32_t((*out)[11]) << 24, crc);
  EXPECT_TRUE(abort.sent());
  EXPECT_FALSE(abort.arm({}).has_value());  // once
  const auto later = abort.outgoing(sack);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty());  // dropped

  // Armed before any tag was seen: the next packet becomes the ABORT.
  impl::SctpAbort early;
  EXPECT_FALSE(early.outgoing(init).has_value());
  EXPECT_FALSE(early.arm({}).has_value());
  EXPECT_EQ(early.outgoing(sack), out);
  EXPECT_TRUE(early.sent());
}

// Once the association ended, what the remote still sends is answered: an
// ABORT (a SHUTDOWN COMPLETE for a SHUTDOWN ACK) with the remote's own tag
// once it is known, else with the ports swapped and the packet's tag
// reflected (the T bit set); never for an ABORT or SHUTDOWN COMPLETE, not
// within an interval of the ABORT itself, and at most once per interval
// however fast the remote sends.
TEST(SctpAbort, WhatTheRemoteSendsAfterTheEndIsAnsweredWithAnAbort) {
  using Clock = std::chrono::steady_clock;
  const auto sent = [](std::vector<std::uint8_t> chunks, std::uint32_t tag = 0x01020304) {
    std::vector<std::uint8_t> p = {0x13, 0x88, 0x13, 0x89};  // from 5000 to 5001
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
    p.insert(p.end(), 4, 0xee);  // checksum: not read
    p.insert(p.end(), chunks.begin(), chunks.end());
    return p;
  };
  const std::vector<std::uint8_t> data = {0, 3, 0, 20, 0, 0,  0, 9, 0, 1,
                                          0, 0, 0, 0,  0, 53, 1, 2, 3, 4};
  const std::vector<std::uint8_t> sack = {3, 0, 0, 16, 0, 0, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> abort_chunk = {6, 0, 0, 4};
  const std::vector<std::uint8_t> shutdown_ack = {8, 0, 0, 4};
  const std::vector<std::uint8_t> shutdown_complete = {14, 1, 0, 4};
  const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    int answer;  // the answer's chunk type, or -1 for none
  };
  const std::vector<Case> cases = {
      {"data", sent(data), 6},
      {"a SACK bundled with data", sent(join(sack, data)), 6},
      {"a SHUTDOWN ACK", sent(shutdown_ack), 14},
      {"an ABORT", sent(abort_chunk), -1},
      {"an ABORT after a SACK in one packet", sent(join(sack, abort_chunk)), -1},
      {"a SHUTDOWN COMPLETE", sent(shutdown_complete), -1},
      {"tag zero (an INIT)", sent({1, 0, 0, 20, 0, 0, 0, 7, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1}, 0),
       -1},
      {"no chunk", sent({}), -1},
      {"a chunk length below its header", sent({0, 3, 0, 2, 6, 0, 0, 4}), 6},
  };
  const Clock::time_point t0{};
  for (const auto& c : cases) {
    impl::SctpAbort abort;
    EXPECT_FALSE(abort.answer(c.packet, t0).has_value()) << c.name << ": before the end";
    (void)abort.arm(t0);
    EXPECT_FALSE(abort.answer(c.packet, t0 + impl::kAnswerInterval / 2).has_value()) << c.name;
    const auto reply = abort.answer(c.packet, t0 + impl::kAnswerInterval);
    ASSERT_EQ(reply.has_value(), c.answer >= 0) << c.name;
    if (!reply) continue;
    ASSERT_EQ(reply->size(), 16u) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(reply->begin(), reply->begin() + 8),
              (std::vector<std::uint8_t>{0x13, 0x89, 0x13, 0x88, 1, 2, 3, 4}))
        << c.name;
    EXPECT_EQ((*reply)[12], c.answer) << c.name;
    EXPECT_EQ((*reply)[13], 1) << c.name << ": T bit";
    EXPECT_EQ((*reply)[15], 4) << c.name;
    const std::uint32_t crc = impl::sctp_checksum(*reply);
    EXPECT_EQ(
        (*reply)[8] | (*reply)[9] << 8 | (*reply)[10] << 16 | std::uint32_t((*reply)[11]) << 24,
        crc)
        << c.name;
  }

  // A flood: one answer per interval, none within an interval of the ABORT,
  // and the packets left unanswered do not hold the next answer back.
  impl::SctpAbort abort;
  (void)abort.arm(t0);
  EXPECT_FALSE(abort.answer(sent(abort_chunk), t0 + impl::kAnswerInterval).has_value());
  int answers = 0;
  for (auto t = t0; t < t0 + std::chrono::milliseconds(1000); t += std::chrono::milliseconds(1))
    answers += abort.answer(sent(data), t).has_value();
  EXPECT_EQ(answers, 1000 / impl::kAnswerInterval.count() - 1);
  // The last one at 900 ms: the next is due a whole interval later.
  const auto last = t0 + std::chrono::milliseconds(1000) - impl::kAnswerInterval;
  EXPECT_FALSE(abort.answer(sent(data), last + impl::kAnswerInterval - std::chrono::milliseconds(1))
                   .has_value());
  EXPECT_TRUE(abort.answer(sent(data), last + impl::kAnswerInterval).has_value());

  // The remote's tag known from what went out: the answer is the ABORT itself.
  impl::SctpAbort known;
  std::vector<std::uint8_t> ours = {0x13, 0x89, 0x13, 0x88, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  ours.insert(ours.end(), {3, 0, 0, 4});
  EXPECT_FALSE(known.outgoing(ours).has_value());
  const auto first = known.arm(t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(known.answer(sent(data), t0 + impl::kAnswerInterval), first);
}

// The ABORT goes out again on its own at its repeat times after the end, the
// same packet as the first, once per repeat time however late the timer
// asks, and never before the end or past the last repeat.
TEST(SctpAbort, TheAbortIsRepeatedAtItsTimesAfterTheEnd) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point t0{};
  std::vector<std::uint8_t> sack(16, 0);
  sack[0] = 0x13, sack[1] = 0x88, sack[2] = 0x13, sack[3] = 0x88;
  sack[4] = 0xde, sack[5] = 0xad, sack[6] = 0xbe, sack[7] = 0xef, sack[12] = 3;

  impl::SctpAbort abort;
  EXPECT_FALSE(abort.outgoing(sack).has_value());
  EXPECT_FALSE(abort.repeat(t0).next.has_value()) << "before the end";
  const auto first = abort.arm(t0 + milliseconds(50));
  ASSERT_TRUE(first.has_value());
  const auto armed = t0 + milliseconds(50);

  auto r = abort.repeat(armed);
  EXPECT_FALSE(r.packet.has_value());
  EXPECT_EQ(r.next, armed + impl::kRepeats[0]);
  r = abort.repeat(armed + impl::kRepeats[0] - milliseconds(1));
  EXPECT_FALSE(r.packet.has_value());
  r = abort.repeat(armed + impl::kRepeats[0]);
  EXPECT_EQ(r.packet, first);
  EXPECT_EQ(r.next, armed + impl::kRepeats[1]);
  EXPECT_FALSE(abort.repeat(armed + impl::kRepeats[0]).packet.has_value()) << "once";
  // A timer late past the next two repeat times: one ABORT for both.
  r = abort.repeat(armed + impl::kRepeats[2] + milliseconds(5));
  EXPECT_EQ(r.packet, first);
  EXPECT_FALSE(r.next.has_value());
  EXPECT_FALSE(abort.repeat(armed + milliseconds(60000)).packet.has_value());
}

}  // namespace
}  // namespace rtc_bridge::test
