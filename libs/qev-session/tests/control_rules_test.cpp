#include "qev/session/control_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "time_units.hpp"

namespace qev::session {
namespace {

using test::s;
const std::string kSharer = "sharer";
const std::string kViewer = "viewer";
const ShareKey kShare{kSharer, 7};

proto::Uuid control_rid(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[15] = n;
  id.bytes[0] = 0x40;
  return id;
}

proto::ControlInput move_to(double x, double y) {
  proto::ControlInput in;
  in.kind = proto::ControlInputKind::MouseMove;
  in.x = x;
  in.y = y;
  return in;
}

proto::ControlInputFrame frame(std::uint64_t generation, std::uint64_t sequence,
                               std::uint32_t share = 7) {
  proto::ControlInputFrame f;
  f.shareId = share;
  f.generation = generation;
  f.sequence = sequence;
  f.input = move_to(0.5, 0.5);
  return f;
}

proto::CtlMessage msg(proto::CtlBody body) { return proto::CtlMessage{std::move(body)}; }

// The two ends of one exchange, each with its own rules, both seeing kShare.
struct ControlPair {
  ControlRules viewer;
  ControlRules sharer;
  CurrentShare current = kShare;

  // Request, grant and the viewer taking control; returns the generation.
  std::uint64_t engage(SessionTime now, const proto::Uuid& id) {
    auto request = viewer.request_control(now, kViewer, kShare, id);
    EXPECT_TRUE(request);
    EXPECT_TRUE(sharer.on_control_request(now, kSharer, current, kViewer, 7, id));
    auto granted = sharer.grant_control(now, kSharer, current, kViewer, id);
    EXPECT_TRUE(granted);
    if (!granted) return 0;
    const auto& body = std::get<proto::ControlGranted>(granted->body);
    EXPECT_TRUE(viewer.on_control_granted(now, kViewer, current, kSharer, id, body.generation, 7));
    return body.generation;
  }
};

TEST(ControlRules, RequestGrantAndInputEndToEnd) {
  ControlPair p;
  const auto request = p.viewer.request_control(0, kViewer, kShare, control_rid(1));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (ControlSend{kSharer, msg(proto::ControlRequest{7, control_rid(1)})}));
  EXPECT_EQ(p.viewer.snapshot().outgoing, (ControlSnapshot::Request{kSharer, control_rid(1)}));

  ASSERT_TRUE(p.sharer.on_control_request(1 * s, kSharer, p.current, kViewer, 7, control_rid(1)));
  EXPECT_EQ(p.sharer.snapshot().incoming, (ControlSnapshot::Request{kViewer, control_rid(1)}));
  const auto granted = p.sharer.grant_control(2 * s, kSharer, p.current, kViewer, control_rid(1));
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, msg(proto::ControlGranted{7, control_rid(1), 1}));
  EXPECT_EQ(p.sharer.snapshot(),
            (ControlSnapshot{true, 1, std::nullopt, std::nullopt, kViewer, std::nullopt}));

  ASSERT_TRUE(
      p.viewer.on_control_granted(3 * s, kViewer, p.current, kSharer, control_rid(1), 1, 7));
  EXPECT_EQ(p.viewer.snapshot(),
            (ControlSnapshot{true, 1, std::nullopt, std::nullopt, std::nullopt, kSharer}));

  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    const auto sent = p.viewer.send_input(4 * s, kViewer, p.current, move_to(0.1, 0.2));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sharer, kSharer);
    EXPECT_EQ(sent->frame.sequence, seq);
    EXPECT_EQ(sent->frame.generation, 1u);
    EXPECT_EQ(sent->frame.shareId, 7u);
    EXPECT_TRUE(p.sharer.accept_input_frame(5 * s, kSharer, p.current, kViewer, sent->frame));
  }
  EXPECT_EQ(p.viewer.next_deadline(), 124 * s);
  EXPECT_EQ(p.sharer.next_deadline(), 125 * s);
}

TEST(ControlRules, ViewerRefusesRequestsLocally) {
  ControlRules r;
  EXPECT_FALSE(r.request_control(0, kSharer, kShare, control_rid(1)));  // own share
  EXPECT_FALSE(r.request_control(0, kViewer, kShare, proto::Uuid{}));
  ASSERT_TRUE(r.request_control(0, kViewer, kShare, control_rid(1)));
  EXPECT_FALSE(r.request_control(0, kViewer, kShare, control_rid(2)));  // one at a time
  // Denied: the same id can never be used again.
  ASSERT_TRUE(r.on_control_denied(1, kViewer, kShare, kSharer, 7, control_rid(1)));
  EXPECT_FALSE(r.request_control(2, kViewer, kShare, control_rid(1)));

  ControlRules many;
  for (int i = 0; i < 512; ++i) {
    proto::Uuid id = control_rid(1);
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[2] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(many.request_control(0, kViewer, kShare, id)) << i;
    many.outgoing.reset();
  }
  EXPECT_FALSE(many.request_control(0, kViewer, kShare, control_rid(99)));
}

TEST(ControlRules, SharerAcceptsOneRequestAtATimeAndEachIdOnce) {
  ControlRules r;
  const CurrentShare cur = kShare;
  EXPECT_FALSE(r.on_control_request(0, kSharer, cur, kViewer, 8, control_rid(1)));  // other share
  EXPECT_FALSE(r.on_control_request(0, kViewer, cur, kViewer, 7, control_rid(1)));  // not our share
  EXPECT_FALSE(r.on_control_request(0, kSharer, std::nullopt, kViewer, 7, control_rid(1)));
  ASSERT_TRUE(r.on_control_request(0, kSharer, cur, kViewer, 7, control_rid(1)));
  EXPECT_FALSE(r.on_control_request(0, kSharer, cur, "other", 7, control_rid(2)));
  // Denied, then the same id asked again is refused.
  EXPECT_EQ(r.deny_control(1, kSharer, cur, kViewer, control_rid(1)),
            msg(proto::ControlDenied{7, control_rid(1)}));
  EXPECT_FALSE(r.on_control_request(2, kSharer, cur, kViewer, 7, control_rid(1)));
  EXPECT_TRUE(r.on_control_request(2, kSharer, cur, "other", 7, control_rid(1)));

  ControlRules full;
  for (int i = 0; i < 512; ++i) {
    proto::Uuid id = control_rid(1);
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[2] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(full.on_control_request(0, kSharer, cur, kViewer, 7, id)) << i;
    full.incoming.reset();
  }
  EXPECT_FALSE(full.on_control_request(0, kSharer, cur, kViewer, 7, control_rid(99)));
}

TEST(ControlRules, GrantAfterTheRequestExpiredDropsIt) {
  ControlRules r;
  ASSERT_TRUE(r.on_control_request(0, kSharer, kShare, kViewer, 7, control_rid(1)));
  // A mismatch leaves the request.
  EXPECT_FALSE(r.grant_control(1 * s, kSharer, kShare, "other", control_rid(1)));
  EXPECT_TRUE(r.incoming);
  EXPECT_FALSE(r.grant_control(30 * s, kSharer, kShare, kViewer, control_rid(1)));
  EXPECT_FALSE(r.incoming);
  EXPECT_EQ(r.generation_counter, 0u);
}

TEST(ControlRules, InputFramesOnlyInOrderFromTheController) {
  ControlPair p;
  const std::uint64_t g1 = p.engage(0, control_rid(1));
  struct Case {
    const char* name;
    std::string sender;
    proto::ControlInputFrame frame;
    bool accepted;
  };
  proto::ControlInputFrame invalid = frame(g1, 9);
  invalid.input.x.reset();
  const Case cases[] = {
      {"seq 1", kViewer, frame(g1, 1), true},
      {"seq 2", kViewer, frame(g1, 2), true},
      {"seq 2 again", kViewer, frame(g1, 2), false},
      {"seq 1 late", kViewer, frame(g1, 1), false},
      {"gap is fine", kViewer, frame(g1, 5), true},
      {"other sender", "other", frame(g1, 6), false},
      {"other share", kViewer, frame(g1, 6, 8), false},
      {"generation 0", kViewer, frame(0, 6), false},
      {"sequence 0", kViewer, frame(g1, 0), false},
      {"invalid input", kViewer, invalid, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.sharer.accept_input_frame(1 * s, kSharer, p.current, c.sender, c.frame), c.accepted)
        << c.name;

  // A later grant: frames of the earlier generation are refused.
  ASSERT_TRUE(p.sharer.release_control(kSharer, p.current));
  p.viewer.controlling.reset();
  const std::uint64_t g2 = p.engage(2 * s, control_rid(2));
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_FALSE(p.sharer.accept_input_frame(3 * s, kSharer, p.current, kViewer, frame(g1, 10)));
  EXPECT_TRUE(p.sharer.accept_input_frame(3 * s, kSharer, p.current, kViewer, frame(g2, 1)));
}

TEST(ControlRules, SendInputNeedsTheControlledCurrentShare) {
  ControlPair p;
  p.engage(0, control_rid(1));
  proto::ControlInput bad = move_to(0.5, 0.5);
  bad.keyCode = 3;
  EXPECT_FALSE(p.viewer.send_input(1, kViewer, p.current, bad));
  EXPECT_FALSE(p.viewer.send_input(1, kViewer, std::nullopt, move_to(0, 0)));  // paused share
  EXPECT_FALSE(p.viewer.send_input(1, kViewer, ShareKey{kSharer, 8}, move_to(0, 0)));
  EXPECT_FALSE(p.viewer.send_input(120 * s, kViewer, p.current, move_to(0, 0)));
  EXPECT_EQ(p.viewer.controlling->next_sequence, 1u);
}

TEST(ControlRules, CancelRevokeAndRelease) {
  ControlRules r;
  ASSERT_TRUE(r.on_control_request(0, kSharer, kShare, kViewer, 7, control_rid(1)));
  EXPECT_FALSE(r.on_control_cancel(kSharer, kShare, kViewer, 7, control_rid(1)));
  EXPECT_FALSE(r.incoming);

  ControlPair p;
  const std::uint64_t g = p.engage(0, control_rid(2));
  // The controller cancels its granted request: the grant ends with a revoke.
  EXPECT_EQ(p.sharer.on_control_cancel(kSharer, p.current, kViewer, 7, control_rid(2)),
            msg(proto::ControlRevoked{7, g}));
  EXPECT_FALSE(p.sharer.grant);
  // The viewer sees the revoke; a stale generation would not match.
  EXPECT_FALSE(p.viewer.on_control_revoked(kViewer, p.current, kSharer, 7, g + 1));
  EXPECT_TRUE(p.viewer.on_control_revoked(kViewer, p.current, kSharer, 7, g));
  EXPECT_FALSE(p.viewer.controlling);

  ControlPair q;
  const std::uint64_t g2 = q.engage(0, control_rid(3));
  EXPECT_EQ(q.viewer.release_control(kViewer, q.current),
            (ControlSend{kSharer, msg(proto::ControlRevoked{7, g2})}));
  EXPECT_TRUE(q.sharer.on_control_revoked(kSharer, q.current, kViewer, 7, g2));
  EXPECT_FALSE(q.sharer.grant);
  EXPECT_FALSE(q.viewer.release_control(kViewer, q.current));
}

TEST(ControlRules, ShareChangeReconciles) {
  ControlPair p;
  const std::uint64_t g = p.engage(0, control_rid(1));
  // The viewer now sees another share: its control of the old one is revoked.
  const CurrentShare other = ShareKey{"third", 1};
  EXPECT_EQ(p.viewer.reconcile(kViewer, other),
            (std::vector<ControlSend>{{kSharer, msg(proto::ControlRevoked{7, g})}}));
  EXPECT_FALSE(p.viewer.controlling);
  // The local share ended: the granted controller is revoked.
  EXPECT_EQ(p.sharer.reconcile(kSharer, std::nullopt),
            (std::vector<ControlSend>{{kViewer, msg(proto::ControlRevoked{7, g})}}));
  EXPECT_TRUE(p.sharer.reconcile(kSharer, std::nullopt).empty());

  ControlRules r;
  ASSERT_TRUE(r.on_control_request(0, kViewer, ShareKey{kViewer, 3}, "x", 3, control_rid(4)));
  ASSERT_TRUE(r.request_control(0, kViewer, kShare, control_rid(2)));
  EXPECT_EQ(r.reconcile(kViewer, other),
            (std::vector<ControlSend>{{kSharer, msg(proto::ControlCancel{7, control_rid(2)})}}));
  EXPECT_FALSE(r.incoming);
  EXPECT_FALSE(r.outgoing);
}

TEST(ControlRules, DeadlinesExpireOnTick) {
  ControlPair p;
  const std::uint64_t g = p.engage(0, control_rid(1));
  p.viewer.send_input(10 * s, kViewer, p.current, move_to(0, 0));
  EXPECT_TRUE(p.sharer.on_tick(120 * s - 1).empty());
  EXPECT_EQ(p.sharer.on_tick(120 * s),
            (std::vector<ControlSend>{{kViewer, msg(proto::ControlRevoked{7, g})}}));
  // The viewer's control was renewed by its input.
  EXPECT_TRUE(p.viewer.on_tick(120 * s).empty());
  EXPECT_EQ(p.viewer.on_tick(130 * s),
            (std::vector<ControlSend>{{kSharer, msg(proto::ControlRevoked{7, g})}}));

  ControlRules r;
  ASSERT_TRUE(r.on_control_request(0, kViewer, ShareKey{kViewer, 3}, "x", 3, control_rid(4)));
  ASSERT_TRUE(r.request_control(0, kViewer, kShare, control_rid(2)));
  EXPECT_EQ(r.next_deadline(), 30 * s);
  EXPECT_EQ(r.on_tick(30 * s),
            (std::vector<ControlSend>{{kSharer, msg(proto::ControlCancel{7, control_rid(2)})}}));
  EXPECT_FALSE(r.incoming);
  EXPECT_FALSE(r.next_deadline());
  // An answer after the viewer's 30 s is not taken.
  ControlRules late;
  late.request_control(0, kViewer, kShare, control_rid(5));
  EXPECT_FALSE(late.on_control_granted(30 * s, kViewer, kShare, kSharer, control_rid(5), 1, 7));
}

TEST(ControlRules, ForgetPeerClearsItsSlotsSilently) {
  ControlPair p;
  p.engage(0, control_rid(1));
  p.sharer.forget_peer(kViewer);
  p.viewer.forget_peer(kSharer);
  EXPECT_FALSE(p.sharer.snapshot().engaged);
  EXPECT_FALSE(p.viewer.snapshot().engaged);
  EXPECT_EQ(p.sharer.snapshot(), ControlSnapshot{});
}

}  // namespace
}  // namespace qev::session
