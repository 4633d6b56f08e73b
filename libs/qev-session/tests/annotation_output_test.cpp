#include <gtest/gtest.h>

#include "module_fakes.hpp"
#include "qev/session/annotation_output.hpp"

namespace qev::session::test {
namespace {

class AnnotationOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.peers = {"p1", "p2"};
    ctx.open.insert({"p1", ChannelKind::Ptr});  // p2's pointer channel is closed
    out.annotated = ShareKey{"p1", 4};
    out.drawing = true;
  }
  std::size_t packets_to(const std::string& peer) const {
    return std::count_if(ctx.pointer_packets.begin(), ctx.pointer_packets.end(),
                         [&](const auto& p) { return p.first == peer; });
  }
  FakeModuleContext ctx;
  AnnotationOutput out;
};

TEST_F(AnnotationOutputTest, PointerMovesAreSpacedButLeavingIsAlwaysSent) {
  out.send_pointer(ctx, proto::StrokePoint{1, 2});
  ctx.time += 10 * kMillisecond;
  out.send_pointer(ctx, proto::StrokePoint{3, 4});  // too soon
  out.send_pointer(ctx, std::nullopt);
  ASSERT_EQ(ctx.pointer_packets.size(), 2u);
  auto second = proto::AnnotationPacket::decode(ctx.pointer_packets[1].second);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->body, (decltype((*second)->body){proto::PointerOff{1}}));
  EXPECT_EQ(packets_to("p2"), 0u);
  EXPECT_EQ(out.events.size(), 2u);
}

TEST_F(AnnotationOutputTest, LongStrokeLeavesInThreePacketsThenEnds) {
  LocalStroke stroke{9, {}, 0, true};
  for (std::uint16_t i = 0; i < 70; ++i) stroke.pending.push_back({i, i});
  out.strokes.push_back(stroke);
  const std::size_t expected_points[] = {32, 32, 6};
  for (std::size_t round = 0; round < 3; ++round) {
    out.flush_strokes(ctx);
    out.flush_strokes(ctx);  // within 20 ms: nothing
    ASSERT_EQ(packets_to("p1"), round + 1);
    auto packet = proto::AnnotationPacket::decode(ctx.pointer_packets.back().second);
    ASSERT_TRUE(packet.ok() && packet->has_value());
    const auto& body = std::get<proto::Stroke>((*packet)->body);
    EXPECT_EQ(body.points.size(), expected_points[round]);
    EXPECT_EQ(body.seq, round);
    EXPECT_EQ(ctx.ctl.empty(), round < 2);
    ctx.time += kAnnotationSpacing;
  }
  // "stroke.end" reaches both peers, also the one without a pointer channel.
  for (const std::string peer : {"p1", "p2"}) {
    auto sent = ctx.ctl_to(peer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (proto::CtlMessage{proto::StrokeEnd{9, 2}}));
  }
  EXPECT_TRUE(out.strokes.empty());
}

TEST_F(AnnotationOutputTest, EmptyFinishedStrokeEndsWithTheWrappedSequence) {
  out.strokes.push_back(LocalStroke{5, {}, 0, true});
  out.flush_strokes(ctx);
  ASSERT_EQ(ctx.ctl_to("p1").size(), 1u);
  EXPECT_EQ(ctx.ctl_to("p1")[0], (proto::CtlMessage{proto::StrokeEnd{5, 65535}}));
}

TEST_F(AnnotationOutputTest, NothingWithoutAnAnnotatedShare) {
  out.annotated.reset();
  out.strokes.push_back(LocalStroke{5, {{1, 1}}, 0, true});
  out.send_pointer(ctx, proto::StrokePoint{1, 1});
  out.send_pointer(ctx, std::nullopt);
  out.flush_strokes(ctx);
  EXPECT_TRUE(ctx.pointer_packets.empty());
  EXPECT_TRUE(ctx.ctl.empty());
  EXPECT_TRUE(out.events.empty());
}

TEST_F(AnnotationOutputTest, ClearAllClearsEveryParticipantAndStopsDrawing) {
  out.strokes.push_back(LocalStroke{5, {{1, 1}}, 0, false});
  out.remote_pointers["p1"] = {1, 1};
  out.clear_all(ctx);
  EXPECT_FALSE(out.drawing);
  EXPECT_TRUE(out.strokes.empty());
  EXPECT_TRUE(out.remote_pointers.empty());
  const std::vector<AnnotationEvent> expected = {{AnnotationEvent::Cleared{"p1"}}, {AnnotationEvent::Cleared{"p2"}},
                                                 {AnnotationEvent::Cleared{"me"}}, {AnnotationEvent::DrawingState{false}}};
  EXPECT_EQ(out.events, expected);
}

}  // namespace
}  // namespace qev::session::test
