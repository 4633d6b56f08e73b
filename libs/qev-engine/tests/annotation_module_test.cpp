// The annotation module against a fake host: the limits of local and remote
// strokes and pointers (a table each), the 20 ms spacing of packets, pen off,
// sequence wrap-around, expiry, a new target and a departing sharer.
#include <gtest/gtest.h>

#include "module_host_fake.hpp"
#include "qev/engine/annotation_module.hpp"

namespace qev::engine::testing {
namespace {

using E = AnnotationEvent;
// The fake host's clock counts nanoseconds, so a test writes 20 ms as 20 * kMilli.
constexpr std::uint64_t kMilli = 1'000'000;

// The first coordinate counts up from `from` and the second stays 7: points(10, 100) runs from 100
// to 109. With n = 0 the result is empty, which the limit table uses as a batch without points.
std::vector<proto::StrokePoint> points(std::size_t n, std::uint16_t from = 0) {
  std::vector<proto::StrokePoint> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::uint16_t>(from + i), 7});
  return out;
}

// The result of encode() is dereferenced unchecked, so only packets that can be encoded belong
// here. Malformed input is given to receive() as raw bytes instead.
ModuleBytes packet(proto::AnnotationPacket p) {
  return *p.encode();
}

// A module with two peers and a target, by default with the pen on. The module takes its time from
// the host, so a test moves host.time and then calls tick(); nothing happens by itself in between.
struct Annotating {
  AnnotationModule m;
  ModuleFakeHost host{"me"};

  // The target has to come before the pen, because SetAnnotating does nothing while there is no
  // target (the last test checks this).
  explicit Annotating(bool pen = true) {
    host.peers["sharer"];
    host.peers["viewer"];
    command(annotation_cmd::SetTarget{"sharer", 3});
    if (pen) command(annotation_cmd::SetAnnotating{true});
    // Drops whatever the setup commands sent, so that a test counts only its own packets.
    host.sent.clear();
  }
  // Returns the events this one command caused; what it sent to peers stays in the host until
  // packets() or take_ctl() collects it.
  std::vector<ModulePayload> command(AnnotationRequest::Value v) {
    return run(m, host, [&](AnnotationModule& a, auto& s) {
      a.on_command(s, annotation_command(std::move(v)));
    });
  }
  // Takes bytes rather than a packet so that oversized and malformed data can go the same way as
  // valid data.
  std::vector<ModulePayload> receive(const std::string& from, ModuleBytes bytes) {
    return run(m, host,
               [&](AnnotationModule& a, auto& s) { a.on_channel_data(s, from, std::move(bytes)); });
  }
  std::vector<ModulePayload> ctl(const std::string& from, proto::CtlMessage msg) {
    return run(m, host, [&](AnnotationModule& a, auto& s) { a.on_ctl(s, from, msg); });
  }
  std::vector<ModulePayload> tick() {
    return run(m, host, [&](AnnotationModule& a, auto& s) { a.on_tick(s); });
  }
  // The packets sent to "viewer", decoded.
  std::vector<proto::AnnotationPacket> packets() {
    // Taking the data empties the host's record, so each call shows only what was sent since the
    // last one. Copies for other peers are discarded here, which keeps one packet sent to several
    // peers from being counted more than once.
    std::vector<proto::AnnotationPacket> out;
    for (auto& [peer, bytes] : host.take_data(ChannelKind::Ptr))
      if (peer == "viewer") out.push_back(**proto::AnnotationPacket::decode(bytes));
    return out;
  }
};

// Keeps the order of the events and skips other kinds. The cast is to a reference, so a payload
// that is no AnnotationEvent throws and fails the test instead of being passed over.
template <class T>
std::vector<T> of(const std::vector<ModulePayload>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<T>(&dynamic_cast<const AnnotationEvent&>(*e).value))
      out.push_back(*v);
  return out;
}

// A batch is taken whole or not at all: 33 points report nothing rather than the first 32. The
// stroke limit is met exactly by 125 batches of 32, which is 4,000 points, so one more point is
// refused.
TEST(AnnotationModule, LocalStrokeLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> batches;  // of one stroke
    std::size_t accepted;              // batches reported
  };
  for (const Case& c :
       {Case{"32 points", {32}, 1}, Case{"33 points", {33}, 0}, Case{"no point", {0}, 0},
        Case{"4,000 points, then one more", std::vector<std::size_t>(125, 32), 125},
        Case{"one past 4,000",
             [] {
               auto v = std::vector<std::size_t>(125, 32);
               v.push_back(1);
               return v;
             }(),
             125}}) {
    SCOPED_TRACE(c.name);
    Annotating a;
    std::size_t added = 0;
    // The host's time stands still through all batches, so this also shows that points are
    // reported locally at once, whatever the spacing of the packets that carry them.
    for (std::size_t n : c.batches)
      added +=
          of<E::StrokePointsAdded>(a.command(annotation_cmd::StrokePoints{1, points(n)})).size();
    EXPECT_EQ(added, c.accepted);
  }

  Annotating a;
  // Ids 0 to 63 open 64 strokes, none of them ended; id 64 would be the 65th and is refused.
  for (std::uint32_t id = 0; id < 64; ++id) a.command(annotation_cmd::StrokePoints{id, points(1)});
  EXPECT_EQ(a.m.local_strokes(), 64u);
  EXPECT_TRUE(
      of<E::StrokePointsAdded>(a.command(annotation_cmd::StrokePoints{64, points(1)})).empty());
  // Without the pen nothing is taken.
  Annotating off(false);
  EXPECT_TRUE(off.command(annotation_cmd::StrokePoints{1, points(3)}).empty());
  EXPECT_TRUE(off.packets().empty());
}

TEST(AnnotationModule, PacketsKeepTheirSpacingAndStrokeEndFollowsTheLastPoints) {
  Annotating a;
  a.command(annotation_cmd::StrokePoints{9, points(32)});
  a.command(annotation_cmd::StrokePoints{9, points(10, 100)});
  a.command(annotation_cmd::StrokeEnd{9});
  auto sent = a.packets();
  ASSERT_EQ(sent.size(), 1u);  // the second batch waits 20 ms
  EXPECT_EQ(std::get<proto::Stroke>(sent[0].body).points.size(), 32u);
  // The first batch left at the current time, so the module asks to be woken exactly one spacing
  // later for the waiting one.
  EXPECT_EQ(*a.m.next_deadline(), a.host.time + 20 * kMilli);

  a.host.time += 19 * kMilli;
  a.tick();
  EXPECT_TRUE(a.packets().empty());
  a.host.time += 1 * kMilli;
  auto events = a.tick();
  sent = a.packets();
  ASSERT_EQ(sent.size(), 1u);
  // Chunks of a stroke are numbered from 0. The second batch is therefore chunk 1, the number that
  // the stroke's end must name as its last.
  EXPECT_EQ(std::get<proto::Stroke>(sent[0].body).seq, 1u);
  auto ends = a.host.take_ctl();
  ASSERT_EQ(ends.size(), 2u);  // to both peers
  EXPECT_EQ(std::get<proto::StrokeEnd>(ends[0].second.body), (proto::StrokeEnd{9, 1}));
  // The local end is reported by the tick that sends the last points.
  EXPECT_EQ(of<E::StrokeEnded>(events), (std::vector{E::StrokeEnded{"me", 9}}));

  // A visible pointer at most every 20 ms; hiding is never held back.
  a.command(annotation_cmd::Pointer{1, 10, 10});
  a.command(annotation_cmd::Pointer{1, 11, 11});
  a.command(annotation_cmd::Pointer{0, 0, 0});
  sent = a.packets();
  // Three commands give two packets: the position 11, 11 comes too early and is not sent, and it
  // uses up no sequence number, so hiding gets 1. The pointer goes out although a stroke packet
  // has just left at the same time, so the two are spaced separately.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<proto::Pointer>(sent[0].body), (proto::Pointer{0, 10, 10}));
  EXPECT_EQ(std::get<proto::PointerOff>(sent[1].body), (proto::PointerOff{1}));

  // Pen off hides the pointer and ends open strokes after their last points.
  a.host.time += 20 * kMilli;
  a.command(annotation_cmd::StrokePoints{10, points(5)});
  a.packets();
  a.command(annotation_cmd::StrokePoints{11, points(5)});
  events = a.command(annotation_cmd::SetAnnotating{false});
  EXPECT_EQ(of<E::AnnotatingChanged>(events), std::vector{E::AnnotatingChanged{false}});
  sent = a.packets();
  // Only the hiding goes out at once, although the pointer was already hidden above; the points of
  // stroke 11 are still waiting for their 20 ms.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::PointerOff>(sent[0].body));
  // Several ticks, each a full spacing apart, give the waiting points and both ends time to leave.
  for (int i = 0; i < 3; ++i) {
    a.host.time += 20 * kMilli;
    a.tick();
  }
  // Each end goes to both peers, so only the viewer's copies are collected.
  std::vector<std::uint32_t> ended;
  for (auto& [peer, msg] : a.host.take_ctl())
    if (peer == "viewer") ended.push_back(std::get<proto::StrokeEnd>(msg.body).sid);
  EXPECT_EQ(ended, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(a.m.local_strokes(), 0u);
  // With nothing left to send, the module must not ask for another wake-up.
  EXPECT_FALSE(a.m.next_deadline());
}

TEST(AnnotationModule, RemoteLimits) {
  using proto::Stroke;
  // `reported` says whether the packet causes at least one event; a refused packet causes none.
  struct Step {
    std::string from;
    proto::AnnotationPacket p;
    bool reported;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A sender's first number may be any value. After that only newer ones count, where 0 follows
  // 65535 as newer. Showing and hiding the pointer share one sequence, so a PointerOff numbered 4
  // is too old after 5.
  const std::vector<Case> cases = {
      {"pointer sequence wraps",
       {{"viewer", {proto::Pointer{65535, 1, 1}}, true},
        {"viewer", {proto::Pointer{0, 2, 2}}, true}}},
      {"a repeated or older pointer",
       {{"viewer", {proto::Pointer{5, 1, 1}}, true},
        {"viewer", {proto::Pointer{5, 1, 1}}, false},
        {"viewer", {proto::PointerOff{4}}, false}}},
      {"chunks newer with gaps, never repeated",
       {{"viewer", {Stroke{1, 7, points(2)}}, true},
        {"viewer", {Stroke{1, 9, points(2)}}, true},
        {"viewer", {Stroke{1, 9, points(2)}}, false},
        {"viewer", {Stroke{1, 8, points(2)}}, false}}},
      {"a stranger", {{"nobody", {proto::Pointer{1, 1, 1}}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Annotating a;
    for (const Step& s : c.steps) EXPECT_EQ(!a.receive(s.from, packet(s.p)).empty(), s.reported);
  }

  Annotating a;
  // 4,000 points per stroke.
  for (std::uint16_t i = 0; i < 125; ++i)
    ASSERT_FALSE(a.receive("viewer", packet({Stroke{1, i, points(32)}})).empty());
  // Chunks 0 to 124 brought 125 * 32 = 4,000 points, so this chunk fails on the point limit
  // although its number is new.
  EXPECT_TRUE(a.receive("viewer", packet({Stroke{1, 125, points(1)}})).empty());
  // 64 strokes per sender, others unaffected.
  for (std::uint32_t id = 2; id <= 64; ++id)
    a.receive("viewer", packet({Stroke{id, 0, points(1)}}));
  EXPECT_TRUE(a.receive("viewer", packet({Stroke{65, 0, points(1)}})).empty());
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{65, 0, points(1)}})).empty());
  // Stroke 1 and ids 2 to 64 make 64 for the viewer, and the sharer's single stroke makes 65.
  EXPECT_EQ(a.m.remote_strokes(), 65u);
  // Ended strokes take nothing more; forgotten after 8 s, the id starts afresh.
  EXPECT_EQ(of<E::StrokeEnded>(a.ctl("sharer", {proto::StrokeEnd{65, 0}})).size(), 1u);
  EXPECT_TRUE(a.receive("sharer", packet({Stroke{65, 1, points(1)}})).empty());
  // A stroke.end that overtook its last points: the chunks up to the one it
  // names still count, in order; none after it.
  a.receive("sharer", packet({Stroke{66, 0, points(1)}}));
  // Chunk 0 has arrived and the end names 3, so 1 to 3 may still come. Chunk 2 is taken, which
  // makes 1 too old; 4 lies past the end and must not move the sequence on, or 3 would be refused
  // next.
  EXPECT_EQ(of<E::StrokeEnded>(a.ctl("sharer", {proto::StrokeEnd{66, 3}})).size(), 1u);
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{66, 2, points(1)}})).empty());
  EXPECT_TRUE(a.receive("sharer", packet({Stroke{66, 1, points(1)}})).empty());
  EXPECT_TRUE(a.receive("sharer", packet({Stroke{66, 4, points(1)}})).empty());
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{66, 3, points(1)}})).empty());
  EXPECT_TRUE(a.receive("sharer", packet({Stroke{66, 4, points(1)}})).empty());
  // One that overtook all of a stroke's points: ended at once, all its chunks still count.
  EXPECT_EQ(of<E::StrokeEnded>(a.ctl("sharer", {proto::StrokeEnd{67, 1}})),
            (std::vector{E::StrokeEnded{"sharer", 67}}));
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{67, 0, points(1)}})).empty());
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{67, 1, points(1)}})).empty());
  EXPECT_TRUE(a.receive("sharer", packet({Stroke{67, 2, points(1)}})).empty());
  // A repeated end is not reported a second time.
  EXPECT_TRUE(a.ctl("sharer", {proto::StrokeEnd{67, 1}}).empty());
  // The ends of unknown strokes hold places of the sender's 64.
  EXPECT_TRUE(a.ctl("viewer", {proto::StrokeEnd{99, 0}}).empty());
  // The viewer's strokes were never ended, yet they go too: 8 s without news is enough.
  a.host.time += 8'000 * kMilli;
  a.tick();
  EXPECT_EQ(a.m.remote_strokes(), 0u);
  // This id was ended above and its chunk 0 already used; it is accepted again because nothing of
  // the old stroke is remembered.
  EXPECT_FALSE(a.receive("sharer", packet({Stroke{65, 0, points(1)}})).empty());
  // Oversized and malformed packets are dropped.
  EXPECT_TRUE(a.receive("viewer", ModuleBytes(300, 0)).empty());
  EXPECT_TRUE(a.receive("viewer", ModuleBytes{2, 1, 0, 0, 0, 0, 0, 33}).empty());

  // A visible pointer hides itself after 1.5 s without news.
  a.receive("viewer", packet({proto::Pointer{100, 4, 4}}));
  // The pointer's deadline comes before the 8 s of the stroke just opened, and the nearest one is
  // returned.
  EXPECT_EQ(*a.m.next_deadline(), a.host.time + 1'500 * kMilli);
  a.host.time += 1'500 * kMilli;
  EXPECT_EQ(of<E::PointerChanged>(a.tick()),
            (std::vector{E::PointerChanged{"viewer", false, 0, 0}}));

  // Nothing is taken without a target.
  Annotating none;
  none.command(annotation_cmd::SetTarget{std::nullopt, 0});
  EXPECT_TRUE(none.receive("viewer", packet({proto::Pointer{1, 1, 1}})).empty());
}

TEST(AnnotationModule, ANewTargetOrADepartingSharerClearsEverything) {
  Annotating a;
  a.receive("viewer", packet({proto::Stroke{1, 0, points(2)}}));
  a.command(annotation_cmd::StrokePoints{1, points(2)});
  auto events = a.command(annotation_cmd::SetTarget{"viewer", 1});
  // The sharer drew nothing and is still reported, so clearing does not depend on there being
  // strokes.
  EXPECT_EQ(of<E::StrokesCleared>(events).size(), 3u);  // both peers and the local participant
  EXPECT_EQ(of<E::AnnotatingChanged>(events), std::vector{E::AnnotatingChanged{false}});
  EXPECT_EQ(a.m.remote_strokes(), 0u);
  EXPECT_EQ(a.m.local_strokes(), 0u);
  // Setting the same target again changes nothing and must not clear what has been drawn.
  EXPECT_TRUE(a.command(annotation_cmd::SetTarget{"viewer", 1}).empty());

  a.command(annotation_cmd::SetAnnotating{true});
  // The viewer is the target by now, so its departure takes the target away and the pen with it.
  a.host.peers.erase("viewer");
  events = run(a.m, a.host, [](AnnotationModule& m, auto& s) {
    m.on_peer_notice(s, {"viewer", notice::PeerLeft{}});
  });
  EXPECT_EQ(of<E::AnnotatingChanged>(events), std::vector{E::AnnotatingChanged{false}});
  EXPECT_FALSE(of<E::StrokesCleared>(events).empty());
  EXPECT_TRUE(a.command(annotation_cmd::SetAnnotating{true}).empty()) << "no target is left";
}

}  // namespace
}  // namespace qev::engine::testing
