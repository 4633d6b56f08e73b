// Remote control: the command guards against a call whose session is a queue
// (what is sent, and that a stale window sends nothing), the answers to a
// request, the controller's input, and the remote-input adapter injecting
// into a test window of a private Xvfb through XTest.
#include <glib.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/capture/x11_input.hpp"
#include "qev/engine/share_module.hpp"

// Last: it brings in Xlib, whose macros clash with names of the headers above.
#include "x11_fixture.hpp"

namespace qev::app::sharing {
namespace {

using namespace std::chrono_literals;
using Text = tavro::support::Result<std::string, std::string>;

// Both ids are ten characters long, and the stale-guard table adds one letter to this one to get a
// sharer of eleven.
constexpr const char* kMe = "aaaaaaaaaa";
constexpr const char* kPeer = "bbbbbbbbbb";
// Written in lower case on purpose: one test answers with the same id in capitals and expects it
// not to match.
constexpr const char* kRequest = "6f1c1a52-3f0b-4c53-9a51-1f4c5b0e2d11";

// What the session received, named: grants, denials, requests and revokes.
std::vector<std::string> control_sent(calls::test::Fixture& f) {
  std::vector<std::string> out;
  // Popping empties the queue, so a call returns what was sent since the previous call, and
  // commands of other kinds are thrown away. Tests rely on this when they check for silence after
  // a step that did send.
  while (auto c = f.session.try_pop()) {
    const auto* share = std::get_if<engine::cmd::Share>(&*c);
    if (!share) continue;
    if (const auto* g = std::get_if<engine::share::GrantControl>(&share->command)) {
      out.push_back("Grant " + g->peer);
    } else if (const auto* r = std::get_if<engine::share::RevokeControl>(&share->command)) {
      out.push_back("Revoke " + r->sharer + " " + std::to_string(r->generation) + " " +
                    std::to_string(r->token));
    } else if (const auto* o = std::get_if<engine::share::Other>(&share->command)) {
      // The body is held through a base type, so a cast that yields null marks some other module's
      // request, which is passed over.
      const auto* req = dynamic_cast<const engine::ShareRequest*>(o->body.get());
      if (!req) continue;
      if (const auto* q = std::get_if<engine::share_cmd::RequestControl>(&req->value))
        out.push_back("Request " + q->sharer + " " + std::to_string(q->share));
      else if (const auto* d = std::get_if<engine::share_cmd::DenyControl>(&req->value))
        out.push_back("Deny " + d->requester);
    }
  }
  return out;
}

// An injector whose permission answer the test holds back.
class HeldBackInjector final : public capture::InputInjector {
 public:
  // Accepts a step without injecting it; the grant test needs just the permission question.
  capture::InputResult post(const capture::InjectStep&) override { return {}; }
  bool supports_key(std::uint16_t) override { return true; }
  // Reports that it was asked and then blocks the calling thread until the test sets `released`.
  // One condition variable serves both directions, so each side waits on its own flag and a
  // wake-up meant for the other does no harm.
  capture::InputResult check_access() override {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
};

// A call `kMe` of generation 7 with sharing registered. The snapshot written by `show` and the
// window's view built by `guard` agree by default (call generation "7", share id 5), so a test
// makes a guard stale by changing one of the two sides.
struct ControlFixture : calls::test::Fixture {
  ControlFixture() {
    start_call(kMe);
    // Set after the call has started, so that the state holds the generation that `guard` names.
    calls->state().generation = 7;
  }
  // The snapshot of a share by `sharer` (id 5) in `stage`, with `control`.
  void show(const std::string& sharer, forms::ShareState stage, forms::ShareControl control) {
    // The control part is replaced as a whole, so passing `{}` clears a controller, request or
    // generation left by an earlier `show`. Fields not named here, such as the shell's session,
    // keep their values.
    state->update([&](state::AppSnapshot& s) {
      s.me.id = kMe;
      s.call_generation = "7";
      s.share.state = stage;
      s.share.sharer = sharer;
      s.share.id = 5;
      s.share.control = std::move(control);
    });
  }
  // An empty control generation is the default because requests and answers do not depend on one
  // here; a revoke and controller input pass their own.
  ControlGuard guard(const std::string& sharer, std::string generation = "") {
    return ControlGuard{kMe, "7", sharer, 5, std::move(generation)};
  }
  // The inner `value()` strips the optional that `wrap` added, so callers see the command's own
  // result, be it an answer text or an error.
  Text answer(bool grant, std::string request = kRequest) {
    return run(wrap(answer_control_request(app, guard(kMe), kPeer, std::move(request), grant)))
        .value();
  }
  // Results have no empty form, which a future needs.
  static boost::asio::awaitable<std::optional<Text>> wrap(boost::asio::awaitable<Text> body) {
    co_return co_await std::move(body);
  }
  // A default member initialiser runs before the constructor's body, so sharing is registered by
  // the time `start_call` runs.
  std::shared_ptr<Sharing> sharing = register_sharing(app, system_sharing_deps());
};

TEST(ControlCommands, AViewerAsksOnlyWhileItViewsAndAsksNothingYet) {
  ControlFixture f;
  f.show(kPeer, forms::ShareState::Viewing, {});
  // The expected text carries share id 5 from the guard, which matches the snapshot.
  ASSERT_TRUE(f.run(request_control(f.app, f.guard(kPeer))));
  EXPECT_EQ(control_sent(f), (std::vector<std::string>{std::string("Request ") + kPeer + " 5"}));

  forms::ShareControl asked;
  // A request of the own side is now pending, so asking again has to succeed without a second
  // command.
  asked.requesting = forms::ControlRequest{kPeer, kRequest};
  f.show(kPeer, forms::ShareState::Viewing, asked);
  ASSERT_TRUE(f.run(request_control(f.app, f.guard(kPeer))));
  f.show(kMe, forms::ShareState::Sharing, {});
  ASSERT_TRUE(f.run(request_control(f.app, f.guard(kMe))));
  // The queue was emptied by the check above, so one look covers both calls: each answered success
  // and sent nothing.
  EXPECT_TRUE(control_sent(f).empty()) << "a second request, and one for the own share";
}

TEST(ControlCommands, StaleGuardsSendNothing) {
  ControlFixture f;
  // With a controller present there is a control to end, so a row that sends nothing is stopped by
  // its guard and not for want of a controller.
  forms::ShareControl controlled;
  controlled.controller = kPeer;
  // Generations are matched as text and must also read as a number other than zero. "+5" on both
  // sides passes and goes out as 5, while "+5" against "5" fails although the numbers agree. "07"
  // is not the call generation "7", and 18446744073709551616 is one more than 64 unsigned bits can
  // hold.
  const struct {
    const char* name;
    std::string call_generation;  // the window's
    std::string sharer;           // in the snapshot and the window's
    std::string shown;            // the snapshot's control generation
    std::string expected;         // the window's
    bool sent;
  } cases[] = {
      {"current", "7", kMe, "5", "5", true},
      {"leading plus on both sides", "7", kMe, "+5", "+5", true},
      {"call generation 07", "07", kMe, "5", "5", false},
      {"control generation 0", "7", kMe, "0", "0", false},
      {"a plus alone", "7", kMe, "+", "+", false},
      {"empty", "7", kMe, "", "", false},
      {"+5 against 5", "7", kMe, "5", "+5", false},
      {"2^64", "7", kMe, "18446744073709551616", "18446744073709551616", false},
      {"sharer of 11 characters", "7", "aaaaaaaaaab", "5", "5", false},
  };
  for (const auto& c : cases) {
    // The own id is the sharer's in every case but the long one.
    controlled.generation = c.shown;
    f.show(c.sharer, forms::ShareState::Sharing, controlled);
    auto g = f.guard(c.sharer, c.expected);
    // `guard` fixes the call generation at "7", so the row's value is put in afterwards.
    g.expected_call_generation = c.call_generation;
    // A stale window is no error: the command succeeds in each row, and just the queue tells the
    // rows apart.
    ASSERT_TRUE(f.run(revoke_control(f.app, g))) << c.name;
    const auto sent = control_sent(f);
    if (c.sent)
      EXPECT_EQ(sent, (std::vector<std::string>{std::string("Revoke ") + kMe + " 5 5"})) << c.name;
    else
      EXPECT_TRUE(sent.empty()) << c.name;
  }
  // The sharer cannot end a control it also holds of itself.
  controlled.controlling = kMe;
  // Back to the values of the "current" row, which did send, so `controlling` is the one thing
  // that can hold this revoke back.
  controlled.generation = "5";
  f.show(kMe, forms::ShareState::Sharing, controlled);
  ASSERT_TRUE(f.run(revoke_control(f.app, f.guard(kMe, "5"))));
  EXPECT_TRUE(control_sent(f).empty());
}

TEST(ControlCommands, AnswersToARequest) {
  ControlFixture f;
  forms::ShareControl asked;
  asked.incoming = forms::ControlRequest{kPeer, kRequest};
  f.show(kMe, forms::ShareState::Sharing, asked);

  // The same UUID in capitals is a different text, so it is ignored. Answers are JSON strings,
  // hence the quotation marks inside the expected text.
  EXPECT_EQ(f.answer(false, "6F1C1A52-3F0B-4C53-9A51-1F4C5B0E2D11").value(), "\"ignored\"")
      << "the request id is compared as the window saw it";
  EXPECT_EQ(f.answer(false).value(), "\"sent\"");
  // One denial in the queue shows that the ignored answer before it sent none.
  EXPECT_EQ(control_sent(f), (std::vector<std::string>{std::string("Deny ") + kPeer}));

  // A nil request id is never answered.
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // Snapshot and answer carry the same nil id, so a mismatch cannot be what causes the refusal.
  asked.incoming = forms::ControlRequest{kPeer, nil};
  f.show(kMe, forms::ShareState::Sharing, asked);
  EXPECT_EQ(f.answer(false, nil).value(), "\"ignored\"");

  // Under Wayland there is nothing to inject with.
  asked.incoming = forms::ControlRequest{kPeer, kRequest};
  f.show(kMe, forms::ShareState::Sharing, asked);
  f.state->update([](state::AppSnapshot& s) { s.shell.session = forms::Session::WaylandGnome; });
  EXPECT_EQ(f.answer(true).error(), kControlNotReady);
  // A grant that cannot be prepared is an error to the window, and the peer is told nothing:
  // neither a grant nor a denial goes out.
  EXPECT_TRUE(control_sent(f).empty());
}

TEST(ControlCommands, AGrantWhoseCallChangedDuringThePreparationIsIgnored) {
  ControlFixture f;
  forms::ShareControl asked;
  asked.incoming = forms::ControlRequest{kPeer, kRequest};
  f.show(kMe, forms::ShareState::Sharing, asked);
  auto injector = std::make_shared<HeldBackInjector>();
  // The adapter belongs to call generation 7. Its job runner runs the job at once on the calling
  // thread and reports it as accepted, so a job that asks for access stays there until the
  // injector is released.
  f.sharing->shares().adapter = std::make_shared<RemoteInputAdapter>(
      7, injector, [](std::function<void()> job) { return job(), true; }, nullptr);
  // Spawned with a future instead of `f.run`, because the test thread must stay free to change the
  // call while the grant is held up.
  auto granting = boost::asio::co_spawn(
      f.runtime.executor(),
      ControlFixture::wrap(answer_control_request(f.app, f.guard(kMe), kPeer, kRequest, true)),
      boost::asio::use_future);
  {
    std::unique_lock lock(injector->mu);
    // Waiting for `asked` fixes the order: the grant has passed its first checks against
    // generation 7 and is in its preparation. Without this the generation could change first, and
    // the test would show an ordinary stale guard.
    injector->cv.wait(lock, [&] { return injector->asked; });
  }
  // Another call began meanwhile (same ids, next generation).
  f.run([&]() -> boost::asio::awaitable<int> {
    // This finishes only if the waiting grant does not hold the Calls lock, since the grant cannot
    // go on until the injector is released further down.
    auto guard = co_await f.calls->lock();
    // The test leaves the snapshot at "7", so the change shows in the state of the calls and the
    // grant has to look there again after preparing.
    f.calls->state().generation = 8;
    co_return 0;
  }());
  {
    std::lock_guard lock(injector->mu);
    // Set under the mutex, so the change cannot fall between the waiter's test of the flag and its
    // sleep.
    injector->released = true;
  }
  injector->cv.notify_all();
  EXPECT_EQ(granting.get()->value(), "\"ignored\"");
  EXPECT_TRUE(control_sent(f).empty());
}

TEST(ControlCommands, ControllerInput) {
  ControlFixture f;
  forms::ShareControl controlling;
  controlling.controlling = kPeer;
  controlling.generation = "9";
  f.show(kPeer, forms::ShareState::Viewing, controlling);
  // Input is counted in the engine's inbox, not in the session queue. Nothing is taken out, so the
  // counts add up over the test. It needs an engine and must not be called after the reset below.
  const auto inbox = [&] { return f.calls->state().engine->inbox()->size(); };
  proto::ControlInput move;
  // Both ends of the range are valid: x is 1.0 and y is 0.0. The bad copy goes past 1 by a
  // ten-millionth.
  move.x = 1.0;
  move.y = 0.0;
  proto::ControlInput bad = move;
  bad.x = 1.0000001;
  proto::ControlInput keypad;
  keypad.kind = proto::ControlInputKind::KeyDown;
  keypad.keyCode = 83;
  keypad.flags = 0x200000;

  EXPECT_EQ(f.run(share_control_input(f.app, f.guard(kPeer, "9"), bad)).error(),
            kInvalidControlInput);
  ASSERT_TRUE(f.run(share_control_input(f.app, f.guard(kPeer, "9"), move)));
  ASSERT_TRUE(f.run(share_control_input(f.app, f.guard(kPeer, "9"), keypad)));
  // Two inputs for three calls: the refused one never reached the inbox.
  EXPECT_EQ(inbox(), 2u);
  // Another control generation, or the window's own share: dropped quietly.
  ASSERT_TRUE(f.run(share_control_input(f.app, f.guard(kPeer, "8"), keypad)));
  // The control state stays the same and the share becomes the window's own, so the matching
  // generation "9" does not help.
  f.show(kMe, forms::ShareState::Sharing, controlling);
  ASSERT_TRUE(f.run(share_control_input(f.app, f.guard(kMe, "9"), keypad)));
  EXPECT_EQ(inbox(), 2u);
  // Without a call the validation still answers first.
  f.calls->state().engine.reset();
  // Had the call been looked up first, the missing engine would have decided the answer instead of
  // the bad position.
  EXPECT_EQ(f.run(share_control_input(f.app, f.guard(kPeer, "9"), bad)).error(),
            kInvalidControlInput);
}

// The annotation commands the session received, as text.
std::vector<std::string> annotations_sent(calls::test::Fixture& f) {
  std::vector<std::string> out;
  // Drains the queue as `control_sent` does, so it also removes commands that are not annotations.
  while (auto c = f.session.try_pop()) {
    const auto* a = std::get_if<engine::cmd::Annotation>(&*c);
    const auto* req =
        a ? dynamic_cast<const engine::AnnotationRequest*>(a->command.body.get()) : nullptr;
    if (!req) continue;
    // A request of a kind without a branch here adds no text, so a test that counts entries counts
    // these four kinds.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, engine::annotation_cmd::SetAnnotating>) {
            out.push_back(v.on ? "pen on" : "pen off");
          } else if constexpr (std::is_same_v<T, engine::annotation_cmd::Pointer>) {
            out.push_back(v.visible == 1
                              ? "pointer " + std::to_string(v.x) + "," + std::to_string(v.y)
                              : "pointer off");
          } else if constexpr (std::is_same_v<T, engine::annotation_cmd::StrokePoints>) {
            std::string text = "stroke " + std::to_string(v.stroke);
            for (const auto& p : v.points)
              text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
            out.push_back(text);
          } else if constexpr (std::is_same_v<T, engine::annotation_cmd::StrokeEnd>) {
            out.push_back("end " + std::to_string(v.stroke));
          }
        },
        req->value);
  }
  return out;
}

TEST(AnnotationCommands, GateCountsAndQuantizedPositions) {
  ControlFixture f;
  // Hides the fixture's `run` behind one that takes an annotation and returns the command's
  // result.
  const auto run = [&](Annotation a) { return f.run(annotate(f.app, std::move(a))); };
  using A = Annotation;
  // Outside a call nothing is shared.
  EXPECT_EQ(run(A{A::Pen{true}}).error(), kNothingShared);
  // The first refusal came from the join state alone; from here on the snapshot is in a call and
  // viewing the peer's share.
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  f.show(kPeer, forms::ShareState::Viewing, {});

  // Positions from 0 to 1 are sent as whole numbers from 0 to 65535, rounded: 0.5 * 65535 =
  // 32767.5 becomes 32768.
  EXPECT_TRUE(run(A{A::Stroke{7, {{1, 1}, {0.5, 0.5}, {0, 0}}}}));
  // 32 points are the most a stroke may carry; the table below has one with 33 that is refused.
  EXPECT_TRUE(run(A{A::Stroke{8, std::vector<std::pair<double, double>>(32, {0.25, 0.75})}}));
  EXPECT_TRUE(run(A{A::Pointer{std::pair{0.5, 0.5}}}));
  EXPECT_TRUE(run(A{A::End{7}}));
  auto sent = annotations_sent(f);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "stroke 7 65535,65535 32768,32768 0,0");
  EXPECT_EQ(sent[2], "pointer 32768,32768");
  EXPECT_EQ(sent[3], "end 7");

  // Zero points are refused like 33. One bad point spoils its whole stroke, even after a good one.
  // NaN is listed because it compares false with both bounds, so a test for "below 0 or above 1"
  // would let it through.
  const struct {
    A input;
    std::string_view text;
  } refusals[] = {
      {A{A::Stroke{9, std::vector<std::pair<double, double>>(33, {0.5, 0.5})}},
       kBadDrawingPointCount},
      {A{A::Stroke{9, {}}}, kBadDrawingPointCount},
      {A{A::Stroke{9, {{0.5, 0.5}, {-0.01, 0.5}}}}, kBadDrawingPosition},
      {A{A::Pointer{std::pair{1.01, 0.5}}}, kBadDrawingPosition},
      {A{A::Pointer{std::pair{std::nan(""), 0.5}}}, kBadDrawingPosition},
  };
  for (const auto& r : refusals) EXPECT_EQ(run(r.input).error(), r.text) << r.text;
  EXPECT_TRUE(annotations_sent(f).empty());

  // A local share that forbids drawing still lets the pointer hide and strokes end.
  f.show(kMe, forms::ShareState::Sharing, {});
  f.state->update(
      [](state::AppSnapshot& s) { s.share.surface_policy.hud = forms::HudPolicy::Denied; });
  EXPECT_EQ(run(A{A::Pen{true}}).error(), kDrawingForbidden);
  EXPECT_EQ(run(A{A::Pointer{std::pair{0.5, 0.5}}}).error(), kDrawingForbidden);
  // A pointer without a position means hide it. Hiding, ending a stroke and putting the pen down
  // stay allowed under the ban, so marks made before it can still be finished.
  EXPECT_TRUE(run(A{A::Pointer{}}));
  EXPECT_TRUE(run(A{A::End{8}}));
  EXPECT_TRUE(run(A{A::Pen{false}}));
  EXPECT_EQ(annotations_sent(f), (std::vector<std::string>{"pointer off", "end 8", "pen off"}));
}

TEST(AnnotationCommands, PeersStrokesBecomePointerEvents) {
  using E = engine::AnnotationEvent;
  // An annotation event that has no counterpart for the windows gives an empty result, spelt
  // "none" here.
  const auto json = [](const E& e) {
    auto out = pointer_event(e);
    return out ? forms::to_event(*out)->payload : std::string("none");
  };
  // The way back from the wire: 65535 / 65535 is 1.0 and 0 stays 0.0. The payload is compared as
  // text, so the order of the keys and the explicit nulls count as well.
  EXPECT_EQ(
      json(E{E::StrokePointsAdded{kPeer, 3, 0, {{0, 0}, {65535, 65535}}}}),
      std::string(R"({"peerId":")") + kPeer +
          R"(","kind":"stroke","point":null,"sid":3,"points":[{"x":0.0,"y":0.0},{"x":1.0,"y":1.0}]})");
  // A pointer that is not visible loses its position: the 5, 5 handed in does not appear.
  EXPECT_EQ(json(E{E::PointerChanged{kPeer, false, 5, 5}}),
            std::string(R"({"peerId":")") + kPeer +
                R"(","kind":"pointerOff","point":null,"sid":null,"points":[]})");
  EXPECT_EQ(json(E{E::AnnotatingChanged{true}}), "none");
}

// ---- the adapter against a real X server ----

class XvfbControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QEV_NO_REAL_DEVICES");
    // The window covers the same rectangle that `place` names as the region, so positions in the
    // region are positions in the window.
    ASSERT_TRUE(helper.run("window doc ff0000 100 100 320 240"));
    adapter = std::make_shared<RemoteInputAdapter>(
        1, std::make_shared<capture::X11InputInjector>(),
        [](std::function<void()> job) { return job(), true; }, nullptr);
    // The chain that makes input usable: armed, the region, the live share, the grant.
    adapter->arm(1, 3);
    // The region is in place before the share goes live and the grant arrives.
    place(1);
    session::ShareGlueEvent::ShareState live;
    live.current.emplace();
    live.current->sharer = kMe;
    // The current share and the local one carry the same id, and `send` names it too, along with
    // the sharer `kMe`.
    live.current->id = 4;
    live.local_state = session::LocalShareState::Sharing;
    live.local_share_id = 4;
    adapter->on_share_state(1, kMe, live, true);
    grant();
  }
  // Announces a region under a counter and then delivers it under the same one. A higher counter
  // on a later call stands for a new capture area, which lets go of held input and needs a fresh
  // `grant`.
  void place(std::uint64_t counter) {
    adapter->await_region(1, 3, counter);
    adapter->set_region(1, 3, counter, ControlRegion{100, 100, 320, 240, 320, 240});
  }
  // Reports the peer as controller under generation 9, the one `send` uses. Repeating it renews
  // the grant after a new region, but not after a refusal.
  void grant() {
    session::ControlSnapshot c;
    c.engaged = true;
    c.generation = 9;
    c.controller = kPeer;
    adapter->on_control_state(1, c);
  }
  // The callback runs when the adapter refuses an input; input that is merely dropped leaves the
  // counter alone.
  void send(proto::ControlInput in) {
    adapter->dispatch(1, kPeer, kMe, 4, 9, std::move(in), [this] { ++refusals; });
  }
  static proto::ControlInput at(proto::ControlInputKind kind, double x, double y) {
    proto::ControlInput in;
    in.kind = kind;
    in.x = x;
    in.y = y;
    return in;
  }
  static proto::ControlInput key(proto::ControlInputKind kind, std::uint16_t code) {
    proto::ControlInput in;
    in.kind = kind;
    in.keyCode = code;
    return in;
  }
  // Each call takes the helper's next report, so tests must read the events in the order X
  // delivers them.
  std::string report() { return helper.report().value_or("(none)"); }

  // Members are built in this order and destroyed in reverse, so the display exists before the
  // helper and outlives both helper and adapter.
  capture::testing::XServer x{"640x480x24"};
  capture::testing::Helper helper;
  std::shared_ptr<RemoteInputAdapter> adapter;
  int refusals = 0;
};

TEST_F(XvfbControl, InputReachesTheWindowAndNothingStaysHeld) {
  using K = proto::ControlInputKind;
  // origin + floor(v * size): (100 + 80, 100 + 60) on the desktop, (80, 60) in the window.
  send(at(K::MouseDown, 0.25, 0.25));
  EXPECT_EQ(report(), "button doc press 1 80 60");
  send(at(K::MouseUp, 0.25, 0.25));
  EXPECT_EQ(report(), "button doc release 1 80 60");
  send(key(K::KeyDown, 0));
  EXPECT_EQ(report(), "key doc press a");
  EXPECT_EQ(adapter->held().keys, (std::set<std::uint16_t>{0}));

  // A new capture area lets the key go; input of the old grant is dropped
  // until the session names the controller again.
  place(2);
  EXPECT_EQ(report(), "key doc release a");
  // Dropped without counting as a refusal, as the zero checked further down confirms.
  send(key(K::KeyDown, 11));
  grant();
  send(key(K::KeyDown, 11));
  EXPECT_EQ(report(), "key doc press b");
  send(key(K::KeyUp, 11));
  EXPECT_EQ(report(), "key doc release b");
  EXPECT_EQ(refusals, 0);

  // A release of a button nobody holds ends the control once.
  send(at(K::MouseDown, 0.5, 0.5));
  // 0.5 * 320 = 160 and 0.5 * 240 = 120 in the window.
  EXPECT_EQ(report(), "button doc press 1 160 120");
  send(key(K::KeyDown, 0));
  EXPECT_EQ(report(), "key doc press a");
  send(at(K::MouseUp, 0.5, 0.5));
  EXPECT_EQ(report(), "button doc release 1 160 120");
  // The button is already up, so this release is refused, while the key pressed before it is still
  // down and has to be let go by the refusal itself.
  send(at(K::MouseUp, 0.5, 0.5));
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(report(), "key doc release a") << "the refusal lets go of everything";
  const auto st = adapter->state();
  EXPECT_FALSE(st.controller);
  // The refused control is remembered by sharer, share id and generation. That is why repeating
  // the same grant below does not bring the controller back.
  EXPECT_EQ(st.refused_session, (std::tuple{std::string(kMe), 4u, std::uint64_t{9}}));
  send(at(K::MouseUp, 0.5, 0.5));
  EXPECT_EQ(refusals, 1) << "input of the ended session is only dropped";
  grant();
  EXPECT_FALSE(adapter->state().controller) << "the refused session is not taken again";

  // Nothing is held on the display.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  char keys[32];
  // The 32 bytes hold one bit per key code, 256 in all, so all zero means no key is down.
  XQueryKeymap(dpy, keys);
  EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; }));
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  // The mask also carries modifiers and other buttons, so it is narrowed to buttons 1 and 3.
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button3Mask), 0u);
  XCloseDisplay(dpy);
}

TEST_F(XvfbControl, AWheelAndTheEndOfTheShareLetGo) {
  using K = proto::ControlInputKind;
  // Held on purpose through the wheel turn, so that ending the control has something to release.
  send(key(K::KeyDown, 0));
  EXPECT_EQ(report(), "key doc press a");
  proto::ControlInput wheel;
  wheel.kind = K::Scroll;
  wheel.scrollDx = 0;
  wheel.scrollDy = 100;
  send(wheel);
  // One wheel click: X reports a press and a release of button 4.
  EXPECT_TRUE(report().starts_with("button doc press 4"));
  EXPECT_TRUE(report().starts_with("button doc release 4"));
  // Ending the control releases the key without counting as a refusal.
  adapter->release_control(1);
  EXPECT_EQ(report(), "key doc release a");
  EXPECT_TRUE(adapter->held().keys.empty());
  EXPECT_EQ(refusals, 0);
}

// Last in this program: it closes the process's queue.
TEST(MainThreadQueue, JobsRunInOrderOnTheDefaultContextAndNotAfterClose) {
  // One queue serves the whole process and stays closed after `close`, so a test running later
  // could not post to it.
  auto& q = MainThreadQueue::instance();
  std::vector<int> ran;
  std::mutex mu;
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(q.post([&, t, i] {
          std::lock_guard lock(mu);
          // Encodes poster and position: poster 1's third job is 102. Dividing by 100 gives the
          // poster back, the remainder its order.
          ran.push_back(t * 100 + i);
        }));
    });
  for (auto& p : posters) p.join();
  // The iteration does not block and the turns are limited, so a lost job ends in a failed count
  // and not in a hang.
  for (int turns = 0; turns < 1000 && ran.size() < 100; ++turns)
    g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(ran.size(), 100u);
  // Each poster's jobs ran in the order it handed them over.
  for (int t = 0; t < 2; ++t) {
    std::vector<int> mine;
    for (int v : ran)
      if (v / 100 == t) mine.push_back(v % 100);
    // Just the order within one poster is promised; the two may interleave in any way.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << t;
  }
  q.close();
  EXPECT_FALSE(q.post([] {}));
}

}  // namespace
}  // namespace qev::app::sharing
