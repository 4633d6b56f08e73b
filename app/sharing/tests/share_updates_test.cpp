// The session's share and control states in the snapshot, through the call's
// event pump: each event one emission; the share section's stages, codec
// names, curtain and surface policy; control fields cleared on a new sharer
// or a held share; the roster's `sharing`.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/event_pump.hpp"
#include "qev/app/sharing/sharing.hpp"
#include "qev/engine/share_module.hpp"

namespace qev::app::sharing {
namespace {

using session::LocalShareState;
using State = session::ShareGlueEvent::ShareState;

// Share and control events are built by hand, sent through the call's event pump, and read back
// from the snapshot the user interface would get. Two small builders make the session's side of an
// event, and the fixture counts the snapshots each event emits. The stage table skips the pump and
// applies a share state straight to a snapshot of its own, because it needs settings and flags in
// place beforehand. Steps within a test build on each other, so their order matters.
State viewed(std::string sharer, std::uint32_t id, std::optional<proto::VideoCodec> codec = {},
             proto::ShareSurface surface = proto::ShareSurface::Window) {
  State s;
  // A State without `current` means that no share is there; the tests send a plain State{} to end
  // one.
  s.current.emplace();
  s.current->sharer = std::move(sharer);
  s.current->id = id;
  s.current->start = proto::ShareStart{id, surface, 1280, 720, proto::Marks::Vector, codec};
  return s;
}

// The generation is fixed at 7, which the snapshot shows as the text "7".
session::ControlSnapshot controlled_by(std::string peer) {
  session::ControlSnapshot c;
  c.engaged = true;
  c.generation = 7;
  c.controller = std::move(peer);
  return c;
}

struct UpdatesFixture : calls::test::Fixture {
  UpdatesFixture() {
    bind_share_events(app);
    start_call("me");
    // The roster ids match the sharers used below, so that each `sharing` flag can be followed:
    // index 0 is ada, index 1 is bo.
    state->update([](state::AppSnapshot& s) {
      s.me.id = "me";
      s.roster.resize(2);
      s.roster[0].id = "ada";
      s.roster[1].id = "bo";
    });
  }
  // One share event through the pump; answers how many snapshots it emitted.
  std::size_t pump(engine::ShareEvent::Value v) {
    // The recorder keeps everything it has seen, so the event's own emissions are the difference
    // between the two sizes. This holds because run returns only when the pump is done.
    const auto before = recorder->seen().size();
    engine::SessionEvent e = engine::ev::Share{std::make_shared<engine::ShareEvent>(std::move(v))};
    // The call's current generation is passed along, so the event counts as one of the running
    // call.
    run(calls::event_pump(std::move(e), calls, app, calls->state().generation));
    return recorder->seen().size() - before;
  }
  forms::ShareSnapshot share() { return state->snapshot().share; }
};

TEST(ShareUpdates, TheViewedShareAndItsControl) {
  UpdatesFixture f;
  EXPECT_EQ(f.pump(engine::ShareEvent::Shares{viewed("ada", 3, proto::VideoCodec::Vp9)}), 1u);
  auto s = f.state->snapshot();
  EXPECT_EQ(s.share.state, forms::ShareState::Viewing);
  EXPECT_EQ(s.share.sharer, "ada");
  EXPECT_EQ(s.share.codec, "vp9");
  EXPECT_EQ(s.share.size, (forms::Size{1280, 720}));
  EXPECT_EQ(s.share.surface, forms::SurfaceKind::Window);
  EXPECT_TRUE(s.roster[0].sharing);
  EXPECT_FALSE(s.roster[1].sharing);
  // The user is only watching here, so the own entry stays unmarked.
  EXPECT_FALSE(s.me.sharing);

  // Control of the same share is kept across a repeat of its state.
  EXPECT_EQ(f.pump(engine::ShareEvent::ShareStateChanged{controlled_by("me")}), 1u);
  EXPECT_EQ(f.share().control.generation, "7");
  f.pump(engine::ShareEvent::Shares{viewed("ada", 3, proto::VideoCodec::Vp9)});
  EXPECT_EQ(f.share().control.controller, "me");

  // Held: the control fields go, the curtain reads paused.
  auto held = viewed("ada", 3);
  held.paused = true;
  f.pump(engine::ShareEvent::Shares{held});
  EXPECT_EQ(f.share().control, forms::ShareControl{});
  EXPECT_EQ(f.share().curtain, forms::ShareCurtain::Paused);
  EXPECT_FALSE(f.share().codec) << "no codec given";

  // A new sharer clears them as well.
  f.pump(engine::ShareEvent::ShareStateChanged{controlled_by("me")});
  f.pump(engine::ShareEvent::Shares{viewed("bo", 4)});
  EXPECT_EQ(f.share().control, forms::ShareControl{});
  EXPECT_TRUE(f.state->snapshot().roster[1].sharing);

  // The end of the share.
  f.state->update([](state::AppSnapshot& s) { s.share.region = forms::ShareRegion{0, 0, 1, 1}; });
  // Stage, sharer, region and roster flag all change, yet in one emission.
  EXPECT_EQ(f.pump(engine::ShareEvent::Shares{State{}}), 1u);
  s = f.state->snapshot();
  EXPECT_EQ(s.share.state, forms::ShareState::Idle);
  EXPECT_FALSE(s.share.sharer);
  EXPECT_FALSE(s.share.region);
  EXPECT_FALSE(s.roster[1].sharing);
}

// The curtain is armed only in the Sharing stage with the setting on; while Starting it reads off
// even when enabled. The pill shrinks to a chip in one row alone: a monitor shared with the
// curtain off and the exclusion not verified. Verifying the exclusion, in the last row, brings the
// full pill back.
TEST(ShareUpdates, TheLocalShareStagesCurtainAndPolicy) {
  const struct {
    LocalShareState stage;
    proto::ShareSurface surface;
    bool curtain_enabled;
    bool exclusion_verified;
    forms::ShareState state;
    forms::ShareCurtain curtain;
    forms::PillSurface pill;
  } rows[] = {
      {LocalShareState::Starting, proto::ShareSurface::Window, true, false,
       forms::ShareState::Starting, forms::ShareCurtain::Off, forms::PillSurface::Full},
      {LocalShareState::Sharing, proto::ShareSurface::Window, true, false,
       forms::ShareState::Sharing, forms::ShareCurtain::Armed, forms::PillSurface::Full},
      {LocalShareState::Sharing, proto::ShareSurface::Window, false, false,
       forms::ShareState::Sharing, forms::ShareCurtain::Off, forms::PillSurface::Full},
      {LocalShareState::Sharing, proto::ShareSurface::Monitor, false, false,
       forms::ShareState::Sharing, forms::ShareCurtain::Off, forms::PillSurface::Chip},
      {LocalShareState::Sharing, proto::ShareSurface::Monitor, false, true,
       forms::ShareState::Sharing, forms::ShareCurtain::Off, forms::PillSurface::Full},
  };
  for (const auto& r : rows) {
    state::AppSnapshot s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    s.me.id = "me";
    s.settings.curtain.enabled = r.curtain_enabled;
    s.share.exclusion_verified = r.exclusion_verified;
    // Starts open so that a restricted share can be seen to close it.
    s.reactions.open = true;
    // The sharer equals me.id, which makes this the user's own share; local_state then gives its
    // stage.
    auto st = viewed("me", 1, proto::VideoCodec::H264, r.surface);
    st.local_state = r.stage;
    apply_share_state(s, st);
    // The row's index, found from its address; `r` must stay a reference for this to work.
    SCOPED_TRACE(static_cast<int>(&r - rows));
    EXPECT_EQ(s.share.state, r.state);
    EXPECT_EQ(s.share.curtain, r.curtain);
    EXPECT_EQ(s.share.surface_policy.pill, r.pill);
    // The other surfaces follow the pill: with a chip, the hud is denied, glimt text is off and
    // the reactions are closed.
    const bool restricted = r.pill == forms::PillSurface::Chip;
    EXPECT_EQ(s.share.surface_policy.hud,
              restricted ? forms::HudPolicy::Denied : forms::HudPolicy::Allowed);
    EXPECT_EQ(s.share.surface_policy.glimt_text, !restricted);
    EXPECT_EQ(s.reactions.open, !restricted);
    EXPECT_TRUE(s.me.sharing);
    EXPECT_EQ(s.share.codec, "h264");
  }
}

TEST(ShareUpdates, ControlUnavailableFrameRateAndFailedActions) {
  UpdatesFixture f;
  // Collects every match from a fresh snapshot, so a duplicate entry would show as a size of 2.
  const auto entries = [&](std::string_view id) {
    std::vector<forms::ErrorEntry> out;
    for (const auto& e : f.state->snapshot().errors)
      if (e.id == id) out.push_back(e);
    return out;
  };
  EXPECT_EQ(f.pump(engine::ShareEvent::Shares{viewed("ada", 5)}), 1u);
  EXPECT_EQ(f.pump(engine::ShareEvent::ControlUnavailable{}), 1u);
  // The repeat is emitted again although it replaces the entry instead of adding one.
  EXPECT_EQ(f.pump(engine::ShareEvent::ControlUnavailable{}), 1u);
  ASSERT_EQ(entries(kControlUnavailableId).size(), 1u) << "one entry, the newest";
  EXPECT_EQ(f.state->snapshot().errors.back().text, kControlUnavailable);
  EXPECT_EQ(entries(kControlUnavailableId)[0].area, forms::ErrorArea::Share);

  // A request waiting for the user keeps it; a role in control, or a new share, clears it.
  session::ControlSnapshot asked;
  // Only `incoming` is filled; `engaged` and `controller` keep their defaults, so nobody is in
  // control yet.
  asked.incoming = session::ControlSnapshot::Request{"ada", {}};
  f.pump(engine::ShareEvent::ShareStateChanged{asked});
  EXPECT_EQ(entries(kControlUnavailableId).size(), 1u);
  f.pump(engine::ShareEvent::Shares{viewed("ada", 5)});
  EXPECT_EQ(entries(kControlUnavailableId).size(), 1u) << "the same share";
  f.pump(engine::ShareEvent::ShareStateChanged{controlled_by("bo")});
  EXPECT_TRUE(entries(kControlUnavailableId).empty());
  // Raised again, because the control above cleared it and the end of the share needs an entry to
  // remove.
  f.pump(engine::ShareEvent::ControlUnavailable{});
  f.pump(engine::ShareEvent::Shares{State{}});
  EXPECT_TRUE(entries(kControlUnavailableId).empty()) << "share 5 gone";

  EXPECT_EQ(f.pump(engine::ShareEvent::FrameRate{30}), 1u);
  EXPECT_EQ(f.share().fps, 30.0f);

  // A local copy, so the reports below do not reach the app's state. Its error list is empty by
  // now.
  auto s = f.state->snapshot();
  report_feature_action_failed(s, forms::ErrorArea::Files);
  report_feature_action_failed(s, forms::ErrorArea::Share);
  // Both reports use one id: the Files entry is replaced by the Share entry, leaving one with the
  // later area.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].id, "feature-action");
  EXPECT_EQ(s.errors[0].area, forms::ErrorArea::Share);
}

}  // namespace
}  // namespace qev::app::sharing
