// The share module, a sharer and a viewer wired back to back through fake
// hosts: the start's size check, a share seen by the viewer, a control
// request granted and input frames carrying the grant's epoch through the
// wire encoder, held input and silence ending control, and the refusals.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "module_host_fake.hpp"
#include "qev/engine/share_module.hpp"

namespace qev::engine::testing {
namespace {

using session::kSecond;

proto::Caps controllable() {
  proto::Caps c;
  c.control = true;
  c.controlHeldSyncV1 = true;
  return c;
}

template <class T>
std::vector<T> share_events(const std::vector<SessionEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* s = std::get_if<ev::Share>(&e))
      if (const auto* v = std::get_if<T>(&dynamic_cast<const ShareEvent&>(*s->event).value))
        out.push_back(*v);
  return out;
}

proto::ControlInput input(proto::ControlInputKind kind) {
  proto::ControlInput in;
  in.kind = kind;
  in.x = 0.5;
  in.y = 0.5;
  if (kind == proto::ControlInputKind::MouseDown || kind == proto::ControlInputKind::MouseUp)
    in.clickCount = 1;
  return in;
}

// "a" shares, "b" views; messages are carried by `pass`.
struct Pair {
  ShareModule a{[] { return uuid(1); }}, b{[] { return uuid(2); }};
  ModuleFakeHost ha{"a"}, hb{"b"};
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>("screen", 1);
  std::vector<SessionEvent> a_events, b_events;

  static proto::Uuid uuid(std::uint8_t n) {
    proto::Uuid u;
    u.bytes[0] = n;
    u.bytes[6] = 0x40;
    return u;
  }
  Pair() {
    ha.peers["b"].caps = controllable();
    hb.peers["a"].caps = controllable();
  }
  template <class Op>
  void on_a(Op op) {
    for (auto& e : run(a, ha, op)) a_events.push_back(std::move(e));
  }
  template <class Op>
  void on_b(Op op) {
    for (auto& e : run(b, hb, op)) b_events.push_back(std::move(e));
  }
  void command_a(ShareCommand c) {
    on_a([&](ShareModule& m, auto& s) { m.on_command(s, c); });
  }
  void command_b(ShareCommand c) {
    on_b([&](ShareModule& m, auto& s) { m.on_command(s, c); });
  }
  // Delivers every control message sent so far, both ways; the count delivered.
  std::size_t pass() {
    std::size_t n = 0;
    for (auto& [peer, msg] : ha.take_ctl()) {
      on_b([&](ShareModule& m, auto& s) { m.on_ctl(s, "a", msg); });
      ++n;
    }
    for (auto& [peer, msg] : hb.take_ctl()) {
      on_a([&](ShareModule& m, auto& s) { m.on_ctl(s, "b", msg); });
      ++n;
    }
    return n;
  }
  // Input frames "b" queued for "a".
  std::vector<ModuleBytes> frames() {
    std::vector<ModuleBytes> out;
    std::erase_if(hb.sent, [&](ModuleFakeHost::Sent& s) {
      auto* in = std::get_if<module_action::Input>(&s.action);
      if (in) out.push_back(in->frame);
      return in != nullptr;
    });
    return out;
  }
  void share(std::uint32_t width = 1280) {
    command_a(share::Begin{7});
    command_a(share_command(
        share_cmd::Start{track, width, 720, proto::ShareSurface::Window, std::nullopt, {}}));
    pass();
  }
  std::uint32_t share_id() const { return a.rules()->local_share_id(); }
  // Requests, grants and passes: "b" controls "a"'s share; the grant's epoch.
  std::uint64_t grant() {
    command_b(share_command(share_cmd::RequestControl{"a", share_id()}));
    pass();
    command_a(share::GrantControl{"b"});
    pass();
    return b.control().control.snapshot().generation;
  }
  void send_input(proto::ControlInputKind kind, std::uint64_t epoch) {
    command_b(share::RemoteInput{input(kind), "", "a", share_id(), epoch});
  }
};

TEST(ShareModule, StartChecksTheCaptureSize) {
  struct Case {
    std::uint32_t width;
    bool starts;
  };
  for (const Case& c : {Case{16384, true}, Case{16385, false}, Case{0, false}}) {
    SCOPED_TRACE(c.width);
    Pair p;
    p.share(c.width);
    EXPECT_EQ(p.b.rules() && p.b.rules()->current_share(), c.starts);
    EXPECT_EQ(share_events<ShareEvent::LocalShareFailed>(p.a_events).size(), c.starts ? 0u : 1u);
    EXPECT_EQ(p.track->enabled(), c.starts);
  }
  // A start without a prepared share switches the track off and sends nothing.
  Pair p;
  p.command_a(share_command(
      share_cmd::Start{p.track, 800, 600, proto::ShareSurface::Window, std::nullopt, {}}));
  EXPECT_FALSE(p.track->enabled());
  EXPECT_EQ(p.pass(), 0u);
}

TEST(ShareModule, TheViewersFrameRateIsReportedWhenItChanges) {
  Pair p;
  p.share();
  auto rates = share_events<ShareEvent::FrameRate>(p.a_events);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].fps, 30u);  // the 20 Mbit/s ceiling of one viewer
  // Applying again at the same rate reports nothing new.
  p.a_events.clear();
  p.command_a(share_command(share_cmd::Quality{1}));
  EXPECT_TRUE(share_events<ShareEvent::FrameRate>(p.a_events).empty());
}

TEST(ShareModule, GrantedControlCarriesItsEpochAndHeldInputEndsIt) {
  Pair p;
  p.share();
  const std::uint64_t epoch = p.grant();
  ASSERT_NE(epoch, 0u);
  EXPECT_EQ(p.a.control().control.snapshot().controller, "b");

  p.send_input(proto::ControlInputKind::MouseDown, epoch);
  auto frames = p.frames();
  ASSERT_EQ(frames.size(), 1u);
  auto decoded = proto::ControlInputFrame::decode(
      std::string_view(reinterpret_cast<const char*>(frames[0].data()), frames[0].size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->generation, epoch);
  EXPECT_EQ(decoded->shareId, p.share_id());
  EXPECT_EQ(decoded->sequence, 1u);

  // Frames with another epoch, a zero epoch or an old sequence are not injected.
  // The encoder refuses a zero epoch, so that frame is made by hand.
  std::string text(frames[0].begin(), frames[0].end());
  const std::string field = "\"generation\":" + std::to_string(epoch);
  ASSERT_NE(text.find(field), std::string::npos) << text;
  auto with_epoch = [&](std::uint64_t e) {
    std::string t = text;
    t.replace(t.find(field), field.size(), "\"generation\":" + std::to_string(e));
    return ModuleBytes(t.begin(), t.end());
  };
  for (const auto& bad : {with_epoch(epoch + 1), with_epoch(0)})
    p.on_a([&](ShareModule& m, auto& s) { m.on_channel_data(s, "b", bad); });
  EXPECT_TRUE(share_events<ShareEvent::RemoteInput>(p.a_events).empty());
  p.on_a([&](ShareModule& m, auto& s) { m.on_channel_data(s, "b", frames[0]); });
  ASSERT_EQ(share_events<ShareEvent::RemoteInput>(p.a_events).size(), 1u);
  p.on_a([&](ShareModule& m, auto& s) { m.on_channel_data(s, "b", frames[0]); });
  EXPECT_EQ(share_events<ShareEvent::RemoteInput>(p.a_events).size(), 1u) << "a repeated sequence";

  // The button stays down and the controller falls silent: 4 s later control ends.
  ASSERT_TRUE(p.a.next_deadline());
  EXPECT_LE(*p.a.next_deadline(), p.ha.time + kHeldInputLimit);
  p.ha.time += kHeldInputLimit;
  p.on_a([](ShareModule& m, auto& s) { m.on_tick(s); });
  auto sent = p.ha.take_ctl();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::ControlRevoked>(sent[0].second.body).generation, epoch);
  EXPECT_FALSE(p.a.control().control.snapshot().engaged);
}

TEST(ShareModule, RequestsAreRefusedWhereControlCannotBe) {
  Pair p;
  p.share();
  // Without the peer's capabilities: unavailable, nothing sent.
  p.hb.peers["a"].caps = proto::Caps{};
  p.command_b(share_command(share_cmd::RequestControl{"a", p.share_id()}));
  EXPECT_EQ(share_events<ShareEvent::ControlUnavailable>(p.b_events).size(), 1u);
  EXPECT_TRUE(p.hb.take_ctl().empty());
  p.hb.peers["a"].caps = controllable();

  // Once per share id; an unanswered request is cancelled after 30 s.
  p.command_b(share_command(share_cmd::RequestControl{"a", p.share_id()}));
  EXPECT_EQ(p.hb.take_ctl().size(), 1u);
  p.command_b(share_command(share_cmd::RequestControl{"a", p.share_id()}));
  EXPECT_TRUE(p.hb.take_ctl().empty());
  p.hb.time += 30 * kSecond;
  p.on_b([](ShareModule& m, auto& s) { m.on_tick(s); });
  auto sent = p.hb.take_ctl();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::ControlCancel>(sent[0].second.body));

  // The sharer's own input command does nothing.
  p.command_a(
      share::RemoteInput{input(proto::ControlInputKind::MouseMove), "", "a", p.share_id(), 1});
  EXPECT_TRUE(p.ha.sent.empty());
}

TEST(ShareModule, SilentControlEndsOnBothSidesAndStopEndsTheShare) {
  Pair p;
  p.share();
  const std::uint64_t epoch = p.grant();
  p.send_input(proto::ControlInputKind::MouseMove, epoch);
  for (auto& f : p.frames()) p.on_a([&](ShareModule& m, auto& s) { m.on_channel_data(s, "b", f); });
  p.ha.time += 120 * kSecond;
  p.hb.time += 120 * kSecond;
  p.on_a([](ShareModule& m, auto& s) { m.on_tick(s); });
  p.on_b([](ShareModule& m, auto& s) { m.on_tick(s); });
  EXPECT_TRUE(std::holds_alternative<proto::ControlRevoked>(p.ha.take_ctl().at(0).second.body));
  EXPECT_TRUE(std::holds_alternative<proto::ControlRevoked>(p.hb.take_ctl().at(0).second.body));
  EXPECT_FALSE(p.a.control().control.snapshot().engaged);
  EXPECT_FALSE(p.b.control().control.snapshot().engaged);

  p.command_a(share::Stop{});
  EXPECT_FALSE(p.track->enabled());
  p.pass();
  EXPECT_FALSE(p.b.rules()->current_share());
}

}  // namespace
}  // namespace qev::engine::testing
