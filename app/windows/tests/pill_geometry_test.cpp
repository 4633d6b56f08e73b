// The call window's geometry: corner placement, clamping, screen choice,
// dragging across screens, size reports and the clickable area's limits.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qev/app/windows/pill_geometry.hpp"

namespace qev::app::windows {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PillScreen screen(std::string id, double x, double w = 1920, double h = 1080,
                  bool primary = false) {
  return PillScreen{std::move(id), x, 0, w, h, primary};
}
const std::vector<PillScreen> kTwo = {screen("A", 0, 1920, 1080, true), screen("B", 1920)};

PillModel model(const std::vector<PillScreen>& screens, PillPlacement placement = {}) {
  auto m = new_model("1", "me", PillSurface::Full, std::move(placement), screens);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return m.value();
}

TEST(PillGeometry, NewWindowsSitAtTheirCornerKeptInsideTheScreen) {
  struct Case {
    std::vector<PillScreen> screens;
    PillPlacement placement;
    PillRectF want;
  };
  const Case cases[] = {
      {{screen("A", 0)}, {}, {1392, 48, 480, 80}},
      {{screen("A", 0, 400, 300)}, {}, {8, 48, 384, 80}},
      {{screen("A", 0)}, {std::nullopt, 5, 5, core::PillCorner::BottomLeft}, {8, 992, 480, 80}},
      // The named screen, else the primary one.
      {kTwo, {"B", 48, 48, core::PillCorner::TopLeft}, {1968, 48, 480, 80}},
      {kTwo, {"gone", 48, 48, core::PillCorner::TopLeft}, {48, 48, 480, 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(model(c.screens, c.placement).window, c.want);
}

TEST(PillGeometry, ScreenListsThatCannotBeTrusted) {
  std::vector<PillScreen> many;
  for (int i = 0; i < 129; ++i) many.push_back(screen(std::to_string(i), i * 2000.0));
  const std::vector<std::vector<PillScreen>> bad = {
      {},
      {screen("A", 0, 16)},
      {screen("", 0)},
      {screen("A", 0), screen("A", 1920)},
      {screen("A", kNaN)},
      many,
  };
  for (const auto& list : bad) EXPECT_EQ(validate_screen_layout(list).error(), kScreensAmbiguous);
  many.pop_back();
  EXPECT_TRUE(validate_screen_layout(many));
  EXPECT_TRUE(validate_screen_layout({screen("A", 0, 17, 17)}));
}

TEST(PillGeometry, SizeReportsGrowLeftwardsFromTheAnchor) {
  auto m = model({screen("A", 0)});
  EXPECT_TRUE(validate_size(m, 300.2, 79.1, {screen("A", 0)}));
  EXPECT_EQ(m.reported_width, 301);
  EXPECT_EQ(m.reported_height, 80);
  EXPECT_EQ(m.measured, PillSurface::Full);
  // The right edge stays at 1872: the window is 301 wide now.
  EXPECT_EQ(m.window, (PillRectF{1571, 48, 301, 80}));
  for (auto [w, h] : {std::pair{2048.5, 80.0}, {15.9, 80.0}, {kNaN, 80.0}, {100.0, 4096.5}})
    EXPECT_EQ(validate_size(m, w, h, {screen("A", 0)}).error(), kPillBadSize) << w << "x" << h;
  EXPECT_TRUE(validate_size(m, 2048, 4096, {screen("A", 0)}));
  // During a drag the size is kept but the window stays where it is.
  m.dragging = true;
  const PillRectF before = m.window;
  EXPECT_TRUE(validate_size(m, 200, 60, {screen("A", 0)}));
  EXPECT_EQ(m.window, before);
  EXPECT_EQ(m.reported_width, 200);
}

TEST(PillGeometry, DragsMoveAcrossScreensAndEndInAPlacement) {
  auto m = model(kTwo);
  m.dragging = true;
  // Centre at x 1920: as close to both, the first screen wins.
  const double to_edge = 1920 - (m.window.x + m.window.width / 2);
  EXPECT_TRUE(apply_drag(m, to_edge, 0, kTwo));
  EXPECT_EQ(m.monitor, "A");
  EXPECT_TRUE(apply_drag(m, 1, 0, kTwo));
  EXPECT_EQ(m.monitor, "B");
  EXPECT_EQ(m.window.x, 1928);  // kept 8 inside the second screen

  EXPECT_TRUE(apply_drag(m, 32000, 0, kTwo));
  EXPECT_EQ(apply_drag(m, 32000.5, 0, kTwo).error(), kPillBadStep);
  EXPECT_EQ(apply_drag(m, 0, kInf, kTwo).error(), kPillBadStep);
  // Back into the middle of B: its centre on the screen's centre is bottom right.
  m.drag = PillRectF{1920 + 960 - 240, 540 - 40, 480, 80};
  EXPECT_TRUE(apply_drag(m, 0, 0, kTwo));
  auto placed = finish_drag(m, kTwo);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed.value());
  EXPECT_EQ(*placed.value(), (PillPlacement{"B", 720, 500, core::PillCorner::BottomRight}));
  EXPECT_FALSE(m.dragging);
  EXPECT_FALSE(m.drag);
  // An end without a start changes nothing.
  EXPECT_EQ(finish_drag(m, kTwo).value(), std::nullopt);
}

TEST(PillGeometry, ReanchoringFollowsANewPlacement) {
  auto m = model({screen("A", 0)});
  EXPECT_TRUE(validate_size(m, 480, 80, {screen("A", 0)}));
  m.placement = PillPlacement{std::nullopt, 48, 48, core::PillCorner::BottomLeft};
  m.reanchor = true;
  m.dragging = true;
  EXPECT_TRUE(clamp_geometry(m, {screen("A", 0)}));
  EXPECT_EQ(m.window, (PillRectF{48, 952, 480, 80}));
  EXPECT_FALSE(m.reanchor);
  EXPECT_FALSE(m.dragging);
}

TEST(PillGeometry, HitAreaLimitsAndPhysicalShapes) {
  const PillShape ok{0, 0, 100, 40, 20, true};
  EXPECT_TRUE(validate_hit_area({}));
  EXPECT_TRUE(validate_hit_area(std::vector<PillShape>(64, ok)));
  EXPECT_EQ(validate_hit_area(std::vector<PillShape>(65, ok)).error(), kPillBadHitArea);
  const PillShape bad[] = {
      {0, 0, 100, 40, 20.5}, {0, 0, 0, 40, 0},       {0, 0, 100, -1, 0},
      {0, 0, 100, 40, -1},   {8192.5, 0, 10, 10, 0}, {0, kInf, 10, 10, 0},
  };
  for (const auto& s : bad) EXPECT_EQ(validate_hit_area({s}).error(), kPillBadHitArea) << s.x;
  EXPECT_TRUE(validate_hit_area({PillShape{-8192, 0, 10, 10, 0}}));

  EXPECT_EQ(physical_shape(PillShape{10.2, 0, 20, 10, 4}, 1.5), (PhysicalShape{15, 0, 46, 15, 12}));
  // A plain rectangle is one rectangle; a rounded one leaves its corners out.
  EXPECT_EQ(shape_rects(PillShape{0, 0, 100, 40, 0}, 1),
            (std::vector<PhysicalRect>{{0, 0, 100, 40}}));
  const auto rounded = shape_rects(PillShape{0, 0, 100, 40, 20}, 1);
  ASSERT_GT(rounded.size(), 2u);
  EXPECT_GT(rounded.front().x, 10);  // the top row is narrow
  std::uint64_t area = 0;
  for (const auto& r : rounded) area += std::uint64_t{r.width} * r.height;
  const double capsule = 60 * 40 + M_PI * 20 * 20;
  EXPECT_NEAR(static_cast<double>(area), capsule, capsule * 0.02);
}

}  // namespace
}  // namespace qev::app::windows
