// The overlay's bookkeeping: source ids, where it lies, the revisions of the
// snapshots waiting for its pass, and its size in whole pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "qev/app/surface/overlay.hpp"

namespace qev::app::surface::overlay {
namespace {

TEST(Overlay, WindowSourceIds) {
  const struct {
    const char* id;
    std::optional<std::uint64_t> window;
  } cases[] = {
      {"window:123", 123},
      {"window:+123:4711", 123},
      {"window:", std::nullopt},
      {"window::5", std::nullopt},
      {"window:-1", std::nullopt},
      {"window:+", std::nullopt},
      {"window:12a", std::nullopt},
      {"display:123", std::nullopt},
      {"window:18446744073709551615", UINT64_MAX},
      {"window:18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_source_id(c.id), c.window) << c.id;
}

state::AppSnapshot sharing(forms::SurfaceKind surface) {
  auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
  s.me.id = "me";
  s.join.state = forms::JoinState::InCall;
  s.share.state = forms::ShareState::Sharing;
  s.share.sharer = "me";
  s.share.surface = surface;
  s.share.region = forms::ShareRegion{10, 20, 300, 200};
  return s;
}

TEST(Overlay, ItCoversOnlyTheOwnShareWhereThePlatformAllows) {
  using forms::SurfaceKind;
  const Target region{10, 20, 300, 200};
  const struct {
    const char* name;
    std::function<void(state::AppSnapshot&)> change;
    bool covers;
  } cases[] = {
      {"an X11 window share", [](auto&) {}, true},
      {"a monitor share, own windows not yet kept out",
       [](auto& s) { s.share.surface = SurfaceKind::Monitor; }, false},
      {"a monitor share that keeps the own windows out",
       [](auto& s) {
         s.share.surface = SurfaceKind::Monitor;
         s.share.exclusion_verified = true;
       },
       true},
      {"under Wayland", [](auto& s) { s.shell.session = forms::Session::WaylandGnome; }, false},
      {"another participant's share", [](auto& s) { s.share.sharer = "mee"; }, false},
      {"viewing", [](auto& s) { s.share.state = forms::ShareState::Viewing; }, false},
      {"no call", [](auto& s) { s.join.state = forms::JoinState::Idle; }, false},
      {"the heads-up display denied",
       [](auto& s) { s.share.surface_policy.hud = forms::HudPolicy::Denied; }, false},
      {"no width", [](auto& s) { s.share.region->width = 0; }, false},
      {"not finite", [](auto& s) { s.share.region->x = std::nan(""); }, false},
      {"no region", [](auto& s) { s.share.region.reset(); }, false},
  };
  for (const auto& c : cases) {
    auto s = sharing(SurfaceKind::Window);
    c.change(s);
    EXPECT_EQ(overlay_target(s, true), c.covers ? std::optional(region) : std::nullopt) << c.name;
  }
  EXPECT_EQ(overlay_target(sharing(SurfaceKind::Window), false), std::nullopt);
  auto windows = sharing(SurfaceKind::Monitor);
  windows.shell.os = core::Os::Windows;
  EXPECT_EQ(overlay_target(windows, true), std::nullopt);
  windows.share.exclusion_verified = true;
  EXPECT_EQ(overlay_target(windows, true), region);
}

TEST(Overlay, OnlyTheNewestSnapshotWaitsAndOnePassIsScheduled) {
  Revision r;
  auto at = [](std::uint64_t revision) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    s.revision = revision;
    return s;
  };
  EXPECT_TRUE(r.record(at(5))) << "the first schedules a pass";
  EXPECT_FALSE(r.record(at(7)));
  EXPECT_FALSE(r.record(at(6))) << "older than the waiting one";
  EXPECT_TRUE(r.superseded(6));
  EXPECT_FALSE(r.superseded(7));
  auto s7 = at(7);
  s7.me.id = "again";
  EXPECT_FALSE(r.record(s7));
  auto taken = r.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->revision, 7u);
  EXPECT_EQ(taken->me.id, "again") << "the same revision replaces the slot";
  r.applied(7);
  EXPECT_FALSE(r.take()) << "nothing newer: the pass ends";
  EXPECT_FALSE(r.scheduled());
  EXPECT_FALSE(r.record(at(7))) << "already applied";
  EXPECT_TRUE(r.record(at(8)));
  EXPECT_TRUE(r.unschedule()) << "a snapshot still waits";
}

TEST(Overlay, SizesInWholePixels) {
  EXPECT_EQ(overlay_size(99.5, 0.4), (std::pair<std::uint32_t, std::uint32_t>{100, 0}));
  EXPECT_EQ(overlay_size(-20, 10), (std::pair<std::uint32_t, std::uint32_t>{0, 10}));
  EXPECT_EQ(overlay_size(1e12, std::nan("")),
            (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}));
}

}  // namespace
}  // namespace qev::app::surface::overlay
