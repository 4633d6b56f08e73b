// The pill and share window controls on a call service with a fake session
// (its commands land in a queue), a camera without a pipeline and a settings
// store in a temporary folder.
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camera_knob.hpp"
#include "fixture.hpp"
#include "qev/app/contacts/contact_exchange.hpp"
#include "qev/app/devices/device_bindings.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/settings_store/store.hpp"
#include "qev/app/sharing/controls.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/app/surface/pill.hpp"
#include "qev/engine/annotation_module.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/share_module.hpp"
#include "qev/engine/share_worker.hpp"

namespace qev::app::sharing {
namespace {

using forms::PillControl;
using Steps = std::vector<std::string>;

// What the session received, spelt out where the debug form hides it.
std::string spelt(const engine::EngineCommand& c) {
  // Tests the kinds in turn and returns at the first match. A kind without a branch, or a share,
  // chat or annotation request not spelt out here, falls through to the debug text at the end;
  // "Leave" and "RetrySignaling" in the rows come from there.
  if (const auto* m = std::get_if<engine::cmd::SetMuted>(&c)) return m->muted ? "mute" : "unmute";
  if (const auto* r = std::get_if<engine::cmd::React>(&c)) return "react " + r->emoji;
  if (const auto* s = std::get_if<engine::cmd::Share>(&c)) {
    if (std::holds_alternative<engine::share::Stop>(s->command)) return "share stop";
    if (const auto* o = std::get_if<engine::share::Other>(&s->command))
      if (const auto* q = dynamic_cast<const engine::ShareRequest*>(o->body.get())) {
        if (const auto* p = std::get_if<engine::share_cmd::Pause>(&q->value))
          return p->paused ? "share pause" : "share resume";
        if (std::holds_alternative<engine::share_cmd::EndControl>(q->value)) return "end control";
      }
  }
  if (const auto* ch = std::get_if<engine::cmd::Chat>(&c))
    if (const auto* q = dynamic_cast<const engine::ChatRequest*>(ch->command.body.get()))
      if (const auto* o = std::get_if<engine::chat::SetOpen>(&q->value))
        return o->open ? "chat open" : "chat closed";
  if (const auto* a = std::get_if<engine::cmd::Annotation>(&c))
    if (const auto* q = dynamic_cast<const engine::AnnotationRequest*>(a->command.body.get()))
      if (const auto* on = std::get_if<engine::annotation_cmd::SetAnnotating>(&q->value))
        return on->on ? "pen on" : "pen off";
  return engine::debug_text(c);
}

// A running call "me" with the parts the controls touch: a settings store on disk, the sharing
// state and a camera. Each instance has its own folder, so what one test stores cannot show up in
// another.
struct ControlCall : calls::test::Fixture {
  std::filesystem::path root;
  std::shared_ptr<Sharing> sharing;
  std::shared_ptr<devices::CallDevices> devices = std::make_shared<devices::CallDevices>();

  ControlCall() {
    static int n = 0;
    // The process id separates parallel runs and the counter separates fixtures within one run.
    // The folder is cleared first in case an earlier process with the same id left one behind.
    root = std::filesystem::temp_directory_path() /
           ("qev-controls-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root);
    auto store = settings_store::Store::open(root / "config", root / "data");
    // An ASSERT returns from its function without a value and cannot be used in a constructor, so
    // this records the failure and goes on.
    EXPECT_TRUE(store);
    app.managed().manage(
        std::make_shared<engine_bridge::SettingsStoreSlot>(std::move(store).value()));
    auto deps = system_sharing_deps();
    // A clock that stands still, later than the origin `give_local_share` sets: 5'000'000'000 -
    // 1'000'000'000 leaves 4'000'000'000 since the share began.
    deps.now = [] { return std::uint64_t{5'000'000'000}; };
    sharing = register_sharing(app, std::move(deps));
    app.managed().manage(devices);
    devices->camera = std::make_unique<devices::CallCamera>(
        std::make_unique<devices::test::Knob>(), std::make_shared<devices::CameraMessages>(),
        devices::CallVideo{}, devices::CallCameraSettings{});
    // This id is also the default `expected` of `act`, so a plain `act` comes from a window of the
    // current call.
    start_call("me");
    state->update([](state::AppSnapshot& s) {
      s.me.id = "me";
      s.join.state = forms::JoinState::InCall;
    });
  }
  ~ControlCall() {
    // Under the Calls lock, as a call's end frees it: a camera task may still run.
    run([this]() -> boost::asio::awaitable<int> {
      // The base fixture's members outlive this destructor's body, so the lock and the runtime can
      // still be used here.
      auto guard = co_await calls->lock();
      devices->camera.reset();
      co_return 0;
    }());
    // Comes after the camera is gone and takes the stored settings with it.
    std::filesystem::remove_all(root);
  }

  // Acts as the share window of the running call unless told otherwise; the stale-call and
  // pop-over tests pass their own values.
  calls::Outcome act(PillControl control, std::string expected = "me",
                     ControlOrigin origin = ControlOrigin::Share) {
    return run(control_action(app, std::move(expected), control, origin));
  }
  Steps sent() {
    // Empties the queue, so a second call returns just what came after the first.
    Steps out;
    while (auto c = session.try_pop()) out.push_back(spelt(*c));
    return out;
  }
  // media.alwaysSendVideo as settings.json holds it; none while unwritten.
  std::optional<bool> stored_always_send() {
    // Reads the file itself, so a choice held in memory but not written does not count.
    std::ifstream in(root / "config" / "settings.json");
    if (!in) return std::nullopt;
    // Parsing without exceptions gives a discarded value for broken text, treated like a missing
    // entry. A stored false stays distinct from none, and the camera rows depend on that.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("media") || !doc["media"].contains("alwaysSendVideo"))
      return std::nullopt;
    return doc["media"]["alwaysSendVideo"].get<bool>();
  }
  // A local share whose gate waits for its proofs, without capture.
  void give_local_share() {
    // A fresh gate has none of its proofs, so a resume is refused until a test satisfies them.
    auto gate = curtain::ShareGate::create(
        engine::share_gate_policy(capture::CaptureSourceKind::Window), curtain::GateConfig{});
    // Leaves just this helper on failure; the calling test runs on without an active share.
    ASSERT_TRUE(gate);
    ActiveShare share;
    share.gate = std::make_shared<curtain::ShareGateHandle>(std::move(gate).value());
    sharing->shares().active = std::move(share);
    // Pausing and resuming need a time measured from this origin; one test clears it to provoke
    // `kNoShareClock`.
    sharing->shares().clock_origin = 1'000'000'000;
  }
  void set(const std::function<void(state::AppSnapshot&)>& change) { state->update(change); }
};

// What a control does in a full pill with pop-overs allowed.
struct Row {
  PillControl control;
  std::string_view error;  // empty: success
  Steps sent;
  std::function<void(ControlCall&)> check;
};

std::vector<Row> full_rows() {
  using F = ControlCall;
  // Builds a check on the stored camera choice. The value is captured by copy because the check
  // runs long after this function has returned.
  const auto always = [](std::optional<bool> v) {
    return [v](F& f) { EXPECT_EQ(f.stored_always_send(), v); };
  };
  // The rows must follow the numeric order of the enumeration, which the test verifies before
  // using them. Each starts from a fresh call: the camera switched off stores nothing, automatic
  // stores false and always stores true; pause and resume fail as no local share runs.
  return {
      {PillControl::Mute, {}, {"mute"}, nullptr},
      {PillControl::Unmute, {}, {"unmute"}, nullptr},
      {PillControl::CameraOff, {}, {}, always(std::nullopt)},
      {PillControl::CameraAuto, {}, {}, always(false)},
      {PillControl::CameraAlways, {}, {}, always(true)},
      // The handle says it once more as the teardown releases it.
      {PillControl::Leave,
       {},
       {"Leave", "Leave"},
       [](F& f) {
         EXPECT_FALSE(f.calls->state().engine);
         EXPECT_EQ(f.state->snapshot().join.state, forms::JoinState::Idle);
       }},
      {PillControl::RetrySignaling, {}, {"RetrySignaling"}, nullptr},
      {PillControl::StopShare, {}, {"share stop"}, nullptr},
      {PillControl::StartShare,
       {},
       {},
       [](F& f) { EXPECT_EQ(f.state->snapshot().share.state, forms::ShareState::Picking); }},
      {PillControl::DismissSharePicker, {}, {}, nullptr},  // nothing is picking
      {PillControl::ToggleChat, {}, {"chat open"}, nullptr},
      {PillControl::ToggleReactions,
       {},
       {"chat closed"},
       [](F& f) {
         const auto r = f.state->snapshot().reactions;
         EXPECT_TRUE(r.open);
         EXPECT_EQ(r.window, forms::ReactionsWindow::Share);
       }},
      {PillControl::CloseReactions, {}, {}, nullptr},  // not open
      {PillControl::ReactLike, {}, {"react \U0001F44D"}, nullptr},
      {PillControl::ReactLove, {}, {"react \u2764\uFE0F"}, nullptr},
      {PillControl::ReactLaugh, {}, {"react \U0001F602"}, nullptr},
      {PillControl::ReactCelebrate, {}, {"react \U0001F389"}, nullptr},
      {PillControl::ReactClap, {}, {"react \U0001F44F"}, nullptr},
      {PillControl::ReactMindBlown, {}, {"react \U0001F92F"}, nullptr},
      {PillControl::PauseShare, kNoShare, {}, nullptr},
      {PillControl::ResumeShare, kNoShare, {}, nullptr},
      {PillControl::TogglePen, {}, {"pen on"}, nullptr},
  };
}

// Picks out the controls the pop-over policy can hold back: opening and closing the reactions,
// plus each control that has an emoji.
bool popover_control(PillControl c) {
  return c == PillControl::ToggleReactions || c == PillControl::CloseReactions ||
         !reaction_emoji(c).empty();
}

TEST(PillControls, EveryControlUnderEveryPolicy) {
  const auto rows = full_rows();
  ASSERT_EQ(rows.size(), 22u);
  // The number of rows alone would miss one control listed twice and another left out; comparing
  // position with value catches both.
  for (std::size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(static_cast<std::size_t>(rows[i].control), i) << "one row per control, in order";
  for (const auto& row : rows) {
    for (const auto pill :
         {forms::PillSurface::Full, forms::PillSurface::Chip, forms::PillSurface::Hidden}) {
      for (const auto popover : {forms::PopoverPolicy::Allowed, forms::PopoverPolicy::AfterPause}) {
        const std::string name =
            std::string(forms::EnumForm<PillControl>::names.text(row.control)) +
            " pill=" + std::string(forms::EnumForm<forms::PillSurface>::names.text(pill)) +
            " popover=" + std::string(forms::EnumForm<forms::PopoverPolicy>::names.text(popover));
        // A new call for each of the 22 * 3 * 2 = 132 combinations, since controls such as leaving
        // or opening the picker change the state for whatever comes next.
        ControlCall f;
        // Mute acts in a full pill under either pop-over policy, while ToggleReactions also needs
        // pop-overs to be allowed. StopShare acts in a full pill and in a chip. StartShare acts in
        // all six combinations, even with the pill hidden.
        f.set([&](state::AppSnapshot& s) {
          s.share.surface_policy.pill = pill;
          s.share.surface_policy.popover = popover;
        });
        // Leaving tears the call down, so the session's task is marked as ended before the control
        // runs.
        if (row.control == PillControl::Leave) f.task.mark_finished();
        // The picker opens past every policy; a chip passes only the stop.
        const bool acts =
            row.control == PillControl::StartShare ||
            (pill == forms::PillSurface::Full &&
             !(popover == forms::PopoverPolicy::AfterPause && popover_control(row.control))) ||
            (pill == forms::PillSurface::Chip && row.control == PillControl::StopShare);
        // Taken after the policies are set, so that change does not count as one made by the
        // control.
        const auto revision = f.state->snapshot().revision;
        const auto out = f.act(row.control);
        // A control that is held back answers success, even PauseShare, which would report a
        // missing share if it were let through.
        if (!acts || row.error.empty())
          EXPECT_TRUE(out) << name << ": " << out.error();
        else
          EXPECT_EQ(out.error(), row.error) << name;
        EXPECT_EQ(f.sent(), acts ? row.sent : Steps{}) << name;
        if (acts && row.check) row.check(f);
        if (!acts) {
          // An equal revision shows that the snapshot was not updated at all, which covers fields
          // the rows do not look at.
          EXPECT_EQ(f.state->snapshot().revision, revision) << name << " changed the snapshot";
          EXPECT_EQ(f.stored_always_send(), std::nullopt) << name;
          EXPECT_TRUE(f.calls->state().engine) << name;
        }
      }
    }
  }
}

TEST(PillControls, AControlOfAnotherCallOrOutsideTheCallDoesNothing) {
  for (const auto& row : full_rows()) {
    const auto name = forms::EnumForm<PillControl>::names.text(row.control);
    ControlCall f;
    const auto revision = f.state->snapshot().revision;
    // The call's id is compared before the control is looked at, so a control from the window of
    // an earlier call is dropped without an error.
    EXPECT_TRUE(f.act(row.control, "earlier-call")) << name;
    EXPECT_TRUE(f.sent().empty()) << name;
    EXPECT_EQ(f.state->snapshot().revision, revision) << name;

    // Still joining, but the window's call: only the picker opens.
    f.set([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
    // While joining, controls that would fail in a call succeed too: PauseShare returns no
    // `kNoShare` here.
    EXPECT_TRUE(f.act(row.control)) << name;
    EXPECT_TRUE(f.sent().empty()) << name;
    EXPECT_EQ(f.state->snapshot().share.state, row.control == PillControl::StartShare
                                                   ? forms::ShareState::Picking
                                                   : forms::ShareState::Idle)
        << name;
    // Leave is among the rows, so this also shows that leaving does not end a call that is still
    // being joined.
    EXPECT_TRUE(f.calls->state().engine) << name;
    EXPECT_EQ(f.stored_always_send(), std::nullopt) << name;
  }
}

TEST(PillControls, SharePickerAndTheLocalShare) {
  ControlCall f;
  // The curtain decides whether the share awaits a confirmation.
  for (const bool curtain : {false, true}) {
    // The first round leaves the share picking, so it is set back to idle before the second.
    f.set([&](state::AppSnapshot& s) {
      s.settings.curtain.enabled = curtain;
      s.share.state = forms::ShareState::Idle;
    });
    const auto before = f.sharing->shares().share_generation;
    ASSERT_TRUE(f.act(PillControl::StartShare));
    // With the curtain off the share waits for a confirmation; with it on, none is pending.
    EXPECT_EQ(f.sharing->shares().confirmation_pending, !curtain);
    EXPECT_TRUE(f.sharing->shares().picking);
    EXPECT_EQ(f.sharing->shares().share_generation, before + 1);
  }
  // Dismissed while picking: back to viewing another's share, nothing sent.
  f.set([](state::AppSnapshot& s) { s.share.sharer = "p1"; });
  const auto before = f.sharing->shares().share_generation;
  ASSERT_TRUE(f.act(PillControl::DismissSharePicker));
  EXPECT_EQ(f.state->snapshot().share.state, forms::ShareState::Viewing);
  EXPECT_FALSE(f.sharing->shares().picking);
  EXPECT_FALSE(f.sharing->shares().confirmation_pending);
  // Dismissing moves the share generation on by one, just as opening the picker did.
  EXPECT_EQ(f.sharing->shares().share_generation, before + 1);
  EXPECT_TRUE(f.sent().empty());

  // A running local share: no second picker; pause, a resume the gate
  // refuses, the resume once it enforces, then the stop.
  f.give_local_share();
  // `give_local_share` fills the sharing state alone, so the snapshot is brought in line by hand.
  f.set([](state::AppSnapshot& s) { s.share.state = forms::ShareState::Sharing; });
  EXPECT_EQ(f.act(PillControl::StartShare).error(), kShareRuns);
  ASSERT_TRUE(f.act(PillControl::DismissSharePicker));
  EXPECT_TRUE(f.sharing->shares().active) << "a share that runs is not dismissed";
  ASSERT_TRUE(f.act(PillControl::PauseShare));
  // The pause went through although the gate has no proofs yet; it is the resume that asks the
  // gate.
  EXPECT_EQ(f.act(PillControl::ResumeShare).error(), kResumeRefused);
  f.sharing->shares().active->gate->lock()->satisfy(0xff, 0);
  ASSERT_TRUE(f.act(PillControl::ResumeShare));
  // Two commands for three successful or refused steps: the refused resume sent nothing.
  EXPECT_EQ(f.sent(), (Steps{"share pause", "share resume"}));
  // With no origin there is no time to give the pause, so it fails although the share is still
  // active.
  f.sharing->shares().clock_origin.reset();
  EXPECT_EQ(f.act(PillControl::PauseShare).error(), kNoShareClock);
  f.set([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Chip; });
  ASSERT_TRUE(f.act(PillControl::StopShare));
  EXPECT_FALSE(f.sharing->shares().active);
  // Remote control ends before the share goes.
  EXPECT_EQ(f.sent(), (Steps{"end control", "share stop"}));

  // Without a session: the picker and the stop's command fail.
  f.calls->state().engine.reset();
  // The pill is still a chip, and start and stop are the two controls that act there. Both
  // therefore reach the missing session instead of being held back quietly.
  EXPECT_EQ(f.act(PillControl::StartShare).error(), calls::kNoCall);
  EXPECT_EQ(f.act(PillControl::StopShare).error(), calls::kNoCall);
}

TEST(PillControls, TheReactionPopoverMovesBetweenWindows) {
  ControlCall f;
  using W = forms::ReactionsWindow;
  const auto popover = [&] {
    // Both values are read from one copy of the snapshot, so they belong together.
    const auto s = f.state->snapshot();
    return std::pair{s.reactions.open, s.reactions.window};
  };
  // An open chat shows that opening the reactions closes it, in the snapshot as well as with the
  // session.
  f.set([](state::AppSnapshot& s) { s.chat.open = true; });
  ASSERT_TRUE(f.act(PillControl::ToggleReactions, "me", W::Pill));
  EXPECT_EQ(popover(), std::pair(true, W::Pill));
  EXPECT_FALSE(f.state->snapshot().chat.open);
  EXPECT_EQ(f.sent(), (Steps{"chat closed"}));
  // Closing it from the other window leaves it; toggling there moves it.
  ASSERT_TRUE(f.act(PillControl::CloseReactions, "me", W::Share));
  EXPECT_EQ(popover(), std::pair(true, W::Pill));
  // Moving the pop-over counts as opening it, so the session is told once more that the chat is
  // closed, although it already was.
  ASSERT_TRUE(f.act(PillControl::ToggleReactions, "me", W::Share));
  EXPECT_EQ(popover(), std::pair(true, W::Share));
  EXPECT_EQ(f.sent(), (Steps{"chat closed"}));
  // The second toggle in the same window closes it and sends nothing.
  ASSERT_TRUE(f.act(PillControl::ToggleReactions, "me", W::Share));
  EXPECT_FALSE(popover().first);
  EXPECT_TRUE(f.sent().empty());

  // The chat toggle closes the reaction pop-over and asks for the opposite of chat.open.
  ASSERT_TRUE(f.act(PillControl::ToggleReactions, "me", W::Pill));
  // Written by hand because no real session is there to report an open chat.
  f.set([](state::AppSnapshot& s) { s.chat.open = true; });
  (void)f.sent();
  ASSERT_TRUE(f.act(PillControl::ToggleChat, "me", W::Pill));
  EXPECT_FALSE(popover().first);
  EXPECT_EQ(f.sent(), (Steps{"chat closed"}));
  // Unlike the reaction toggle, which clears chat.open itself, the chat toggle sends a request and
  // leaves the snapshot alone.
  EXPECT_TRUE(f.state->snapshot().chat.open) << "the session reports the new state";
}

TEST(PillControls, PenCameraAndTheirFailures) {
  ControlCall f;
  // A visible pointer is not a pen: just the marks state Pen makes the toggle send "pen off".
  const std::pair<forms::ShareMarks, std::string> pens[] = {{forms::ShareMarks::Off, "pen on"},
                                                            {forms::ShareMarks::Pointer, "pen on"},
                                                            {forms::ShareMarks::Pen, "pen off"}};
  for (const auto& [marks, step] : pens) {
    f.set([m = marks](state::AppSnapshot& s) { s.share.marks = m; });
    ASSERT_TRUE(f.act(PillControl::TogglePen));
    EXPECT_EQ(f.sent(), Steps{step});
  }

  // Stores true first, so that the check after switching off can tell a kept choice from one never
  // written.
  ASSERT_TRUE(f.act(PillControl::CameraAlways));
  EXPECT_EQ(f.devices->camera->mode(), forms::CameraMode::Always);
  ASSERT_TRUE(f.act(PillControl::CameraOff));
  EXPECT_EQ(f.devices->camera->mode(), forms::CameraMode::Off);
  EXPECT_EQ(f.stored_always_send(), true) << "off keeps the stored choice";
  EXPECT_EQ(f.state->snapshot().media.camera_mode, forms::CameraMode::Off);
  // A camera whose pipeline ended refuses after the choice was saved.
  f.devices->camera->shutdown();
  EXPECT_EQ(f.act(PillControl::CameraAuto).error(), devices::kCameraServiceEnded);
  // The stored value went from true to false although the control failed, so saving comes before
  // the camera is told.
  EXPECT_EQ(f.stored_always_send(), false);
  f.devices->camera.reset();
  EXPECT_EQ(f.act(PillControl::CameraAlways).error(), devices::kCameraServiceUnavailableText);
  f.calls->state().engine.reset();
  // The camera is gone as well by now, yet CameraAuto reports the missing call: the call is
  // checked before the camera.
  for (auto c : {PillControl::Mute, PillControl::CameraAuto, PillControl::ToggleChat,
                 PillControl::ReactClap, PillControl::TogglePen, PillControl::RetrySignaling})
    EXPECT_EQ(f.act(c).error(), calls::kNoCall) << forms::EnumForm<PillControl>::names.text(c);
  EXPECT_TRUE(f.act(PillControl::ToggleReactions)) << "the pop-over needs a call, quietly";
  // Leaving without a session is already done and therefore succeeds.
  EXPECT_TRUE(f.act(PillControl::Leave));
}

// A command's answer through a dispatch the binder filled: "null" or
// "error: " and the text.
std::string through_dispatch(calls::test::Fixture& on,
                             void (*bind)(surface::App&, commands::Dispatch&),
                             const std::string& name, nlohmann::json args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
  // Jobs of the dispatch run on the fixture's runtime, so the answer arrives on another thread
  // than the one waiting below.
  commands::Dispatch dispatch([&](std::function<void()> job) { on.runtime.spawn(std::move(job)); });
  bind(on.app, dispatch);
  commands::Call c;
  c.name = name;
  c.args = std::move(args);
  c.reply = commands::Reply(c.name, [&](commands::Answer a) {
    std::lock_guard lock(mu);
    answer = a ? a.value().text : "error: " + a.error();
    // Notified with the mutex still held: the waiter cannot return, and destroy these locals,
    // until the callback has let go of them.
    cv.notify_all();
  });
  // True means that the command was found. Bad arguments still count as found and come back
  // through the reply as an error.
  EXPECT_TRUE(dispatch.invoke(c));
  std::unique_lock lock(mu);
  // Bounded, so a reply that never comes fails the test instead of hanging it; the function then
  // returns an empty text.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
  return answer.value_or("");
}

TEST(PillControls, ShareControlThroughTheDispatch) {
  // A fixture without the call service, for the answer given when a command arrives before the
  // service is ready.
  calls::test::Fixture bare(false);
  ControlCall f;
  const auto call = [&](calls::test::Fixture& on, nlohmann::json args) {
    return through_dispatch(on, bind_control_commands, "share_control", std::move(args));
  };
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"control", "reactClap"}}), "null");
  EXPECT_EQ(f.sent(), (Steps{"react \U0001F44F"}));
  // Control names are matched exactly, so a capital first letter is refused. Finding the text at
  // position 0 is a test for the prefix; the rest of the message is left open.
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"control", "ToggleChat"}})
                .rfind("error: invalid args `control`", 0),
            0u);
  EXPECT_EQ(call(f, {{"control", "mute"}}).rfind("error: invalid args `expectedCall`", 0), 0u);
  // The map form is accepted with null as its value; with any other content, such as 1, the
  // argument is refused.
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"control", {{"reactClap", 1}}}})
                .rfind("error: invalid args `control`", 0),
            0u);
  EXPECT_TRUE(f.sent().empty());
  // The name as a one-member map with null is the same control.
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"control", {{"reactClap", nullptr}}}}), "null");
  EXPECT_EQ(f.sent(), (Steps{"react \U0001F44F"}));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(call(bare, {{"expectedCall", "me"}, {"control", "mute"}}),
            "error: Der Anrufdienst ist noch nicht bereit.");
}

TEST(PillControls, ShareContactThroughTheDispatch) {
  calls::test::Fixture bare(false);
  ControlCall f;
  const auto call = [&](calls::test::Fixture& on, nlohmann::json args) {
    return through_dispatch(on, contacts::bind_contact_exchange_commands, "share_contact",
                            std::move(args));
  };
  const std::string peer = "0123456789abcdef0123456789abcdef";
  // The named call's own checks answer; a call no longer running is stale.
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"peer", peer}, {"action", "request"}}),
            "error: Der Kontakt ist noch nicht verbunden.");
  // The same request under another call's id answers "null", so the stale call is noticed before
  // the contact's own checks, which would have given an error.
  EXPECT_EQ(call(f, {{"expectedCall", "earlier"}, {"peer", peer}, {"action", "request"}}), "null");
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"peer", "x"}, {"action", "add"}}),
            "error: Die Teilnehmerkennung ist ungültig.");
  // The action is refused while the arguments are read, so its message names the argument, unlike
  // the peer id error above.
  EXPECT_EQ(call(f, {{"expectedCall", "me"}, {"peer", peer}, {"action", "Add"}})
                .rfind("error: invalid args `action`", 0),
            0u);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(call(bare, {{"expectedCall", "me"}, {"peer", peer}, {"action", "share"}}),
            "error: Der Anrufdienst ist noch nicht bereit.");
}

// The call window "7" of the call "me", fully shown, with its seams registered.
struct PillWindowCall : ControlCall {
  std::shared_ptr<surface::pill::State> window;
  PillWindowCall() {
    // Registers the window's state, which the next line fetches; the order cannot be swapped.
    surface::PillModule().register_state(app);
    window = app.managed().get<surface::pill::State>();
    windows::PillModel m;
    m.instance = "7";
    m.call_key = "me";
    m.policy = forms::PillSurface::Full;
    window->model = m;
    set([](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Full; });
    // Connects the window's commands to this call, so it comes before a command goes through
    // `pill`.
    register_pill_calls(app);
  }
  std::string pill(const std::string& name, nlohmann::json args) {
    return through_dispatch(*this, surface::bind_pill_commands, name, std::move(args));
  }
};

constexpr std::string_view kPeer = "0123456789abcdef0123456789abcdef";

TEST(PillWindowCalls, TheWindowsControlsReachItsCall) {
  PillWindowCall f;
  EXPECT_EQ(f.pill("pill_control", {{"instance", "7"}, {"control", "mute"}}), "null");
  EXPECT_EQ(f.pill("pill_control", {{"instance", "7"}, {"control", "toggleReactions"}}), "null");
  EXPECT_EQ(f.sent(), (Steps{"mute", "chat closed"}));
  // The pop-over lands in the pill because the command came from the pill's window; a plain `act`
  // would have put it in the share window.
  EXPECT_EQ(f.state->snapshot().reactions.window, forms::ReactionsWindow::Pill);
  // An earlier window, or the window of an earlier call: nothing happens.
  EXPECT_EQ(f.pill("pill_control", {{"instance", "6"}, {"control", "unmute"}}), "null");
  // The instance still matches, but the window now belongs to another call, so its controls must
  // not reach this one.
  f.window->model->call_key = "earlier";
  EXPECT_EQ(f.pill("pill_control", {{"instance", "7"}, {"control", "unmute"}}), "null");
  EXPECT_TRUE(f.sent().empty());
}

TEST(PillWindowCalls, ContactActionsPassTheWindowsGuardsThenTheCalls) {
  struct Case {
    std::string_view name;
    std::function<void(PillWindowCall&)> change;
    std::string instance;
    std::string_view peer;
    std::string answer;
  };
  const std::string not_connected = "error: Der Kontakt ist noch nicht verbunden.";
  // The order of the checks shows in the answers. Peer "x" gives an error in the current window
  // but "null" where a window guard steps in, so those guards come before the peer id is looked
  // at. The last row uses a valid peer, which would answer "not connected" if the pop-over policy
  // did not stop it.
  const std::vector<Case> cases = {
      // Reaching the contact action with the window's call shows in its own checks.
      {"current window", nullptr, "7", kPeer, not_connected},
      {"bad peer id", nullptr, "7", "x", "error: Die Teilnehmerkennung ist ungültig."},
      {"another window", nullptr, "6", "x", "null"},
      {"window of an earlier call",
       [](PillWindowCall& f) { f.window->model->call_key = "earlier"; }, "7", "x", "null"},
      {"window still a chip",
       [](PillWindowCall& f) { f.window->model->policy = forms::PillSurface::Chip; }, "7", "x",
       "null"},
      {"snapshot asks for a chip",
       [](PillWindowCall& f) {
         f.set(
             [](state::AppSnapshot& s) { s.share.surface_policy.pill = forms::PillSurface::Chip; });
       },
       "7", "x", "null"},
      {"pop-overs held back",
       [](PillWindowCall& f) {
         f.set([](state::AppSnapshot& s) {
           s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
         });
       },
       "7", kPeer, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, since the changes would otherwise pile up.
    PillWindowCall f;
    if (c.change) c.change(f);
    EXPECT_EQ(
        f.pill("pill_contact", {{"instance", c.instance}, {"peer", c.peer}, {"action", "request"}}),
        c.answer);
    // None of the cases reaches the session, not even the one that passes the window's guards.
    EXPECT_TRUE(f.sent().empty());
  }
}

TEST(PillWindowCalls, TheCameraPickLearnsTheWindowsCall) {
  PillWindowCall f;
  // The camera code learns the window's call through this registered view and not from the
  // window's state directly.
  auto view = f.app.managed().get<devices::PillCallView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(f.run(view->expected_call("7")), std::optional<std::string>("me"));
  EXPECT_EQ(f.run(view->expected_call("6")), std::nullopt);
  // Just the window's model becomes a chip, while the snapshot still says full; that alone is
  // enough to withhold the call.
  f.window->model->policy = forms::PillSurface::Chip;
  EXPECT_EQ(f.run(view->expected_call("7")), std::nullopt);
}

}  // namespace
}  // namespace qev::app::sharing
