/*
 * Tests the conversion of monitors into screen records, keys and work areas, and the placement of
 * the panel and of popups. Monitor rectangles are in physical pixels, while screen records and
 * area sizes are divided by the scale. The placement tests are tables whose expected positions are
 * physical again, so the scale factor shows up in both directions.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qev/app/windows/monitor.hpp"
#include "qev/app/windows/panel_place.hpp"

namespace qw = qev::app::windows;

namespace {

qw::Monitor monitor(std::optional<std::string> name, qw::PhysicalRect full, qw::PhysicalRect work,
                    double scale = 1.0) {
  return qw::Monitor{std::move(name), full, work, scale};
}

TEST(Screens, RecordsPerMonitor) {
  // The first and third monitor share the origin of the primary and have no name, so they test
  // both the marking by position and the use of the index as id.
  const std::vector<qw::Monitor> three{
      monitor(std::nullopt, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5),
      monitor("HDMI-1", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}),
      monitor(std::nullopt, {0, 0, 1200, 900}, {300, 150, 900, 600}, 1.5),
  };
  const auto screens = qw::screens_from_monitors(three, qw::Point{0, 0});
  ASSERT_EQ(screens.size(), 3U);
  EXPECT_EQ(screens[0].id, "0");
  EXPECT_EQ(screens[1].id, "HDMI-1");
  EXPECT_EQ(screens[2].id, "2");  // the named monitor is counted too
  EXPECT_DOUBLE_EQ(screens[0].width, 1280);
  EXPECT_DOUBLE_EQ(screens[0].height, 1040 / 1.5);
  // The record comes from the work area, not the full rectangle, divided by 1.5: 300 to 200, 150
  // to 100, 900 to 600 and 600 to 400.
  EXPECT_EQ(screens[2], (qw::PillScreen{"2", 200, 100, 600, 400, true}));
  // Both monitors at the primary's position are marked.
  EXPECT_TRUE(screens[0].primary);
  EXPECT_FALSE(screens[1].primary);
  EXPECT_TRUE(qw::screens_from_monitors({}, qw::Point{0, 0}).empty());
}

TEST(Screens, ListScreensFailuresAndNoPrimary) {
  // A missing monitor list is an error with a message for the user, whereas an empty list just
  // gives no screens.
  EXPECT_EQ(qw::list_screens(std::nullopt, std::nullopt).error(),
            "Die Bildschirme konnten nicht gelesen werden.");
  const std::vector<qw::Monitor> two{monitor("a", {0, 0, 800, 600}, {0, 0, 800, 600}),
                                     monitor("b", {800, 0, 800, 600}, {800, 0, 800, 600}, 0.0)};
  const auto screens = qw::list_screens(two, std::nullopt).value();
  ASSERT_EQ(screens.size(), 2U);
  EXPECT_FALSE(screens[0].primary || screens[1].primary);
  // An unusable scale factor is not divided by.
  EXPECT_EQ(screens[1].width, 800);
  EXPECT_TRUE(qw::list_screens(two, two[1]).value()[1].primary);
}

TEST(Monitors, KeyAreaAndConversions) {
  const auto m = monitor("DP-2", {-1280, 100, 2560, 1440}, {-1280, 100, 2560, 1400}, 2.0);
  // The size in the key is logical and comes from the full rectangle, 2560 / 2 by 1440 / 2, while
  // the position stays physical.
  EXPECT_EQ(qw::monitor_key(m), "DP-2:1280x720@-1280,100");
  // 1366 / 1.5 is 910.67 and rounds to 911. A monitor without a name leaves the part before the
  // colon empty.
  EXPECT_EQ(qw::monitor_key(monitor(std::nullopt, {0, 0, 1366, 768}, {}, 1.5)), ":911x512@0,0");
  EXPECT_EQ(*qw::monitor_area(m),
            (qw::MonitorArea{"DP-2:1280x720@-1280,100", {1280, 700}, {-1280, 100}, 2.0}));
  // The smallest denormal is finite and above zero but still refused, so testing for a positive
  // number would not be enough.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::denorm_min()}) {
    EXPECT_FALSE(qw::monitor_area(monitor("x", {}, {}, bad)));
  }
  // Halves round away from zero, NaN becomes 0, and values out of range stop at the nearest limit.
  EXPECT_EQ(qw::to_position(2.5), 3);
  EXPECT_EQ(qw::to_position(-2.5), -3);
  EXPECT_EQ(qw::to_position(std::nan("")), 0);
  EXPECT_EQ(qw::to_position(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(qw::to_size(-4), 0U);
  EXPECT_EQ(qw::to_size(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(PanelPlacement, BesideTheTrayOrBottomRight) {
  const std::vector<qw::Monitor> monitors{
      monitor("left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
      monitor("right", {1920, 0, 2560, 1440}, {1920, 32, 2560, 1408}, 2.0),
  };
  struct Case {
    const char* name;
    std::optional<qw::Monitor> current;
    std::optional<qw::AnchorRect> anchor;
    double height;
    qw::PanelPlacement want;
  };
  // The panel keeps 6 logical pixels from the edges: 1920 - 320 - 6 = 1594 and 1040 - 400 - 6 =
  // 634. In the tray cases the anchor's monitor is used, not the current one. At scale 2 the panel
  // is 640 wide and the gap is 12, so x = 4432 - 640 = 3792 and y = 32 + 12 = 44.
  const Case cases[] = {
      {"bottom right of the current monitor",
       monitors[0],
       std::nullopt,
       400,
       {{320, 400}, 1594, 634}},
      {"no current monitor: the first", std::nullopt, std::nullopt, 400, {{320, 400}, 1594, 634}},
      // Tray at the bottom: clamped above the taskbar, right edges aligned.
      {"tray icon at the bottom",
       monitors[1],
       qw::AnchorRect{1800, 1050, 24, 30},
       300,
       {{320, 300}, 1504, 734}},
      // Tray at the top of a scaled monitor: just below the icon.
      {"tray icon at the top, scale 2",
       monitors[0],
       qw::AnchorRect{4400, 0, 32, 32},
       300,
       {{320, 300}, 3792, 44}},
      {"taller than the screen", monitors[0], std::nullopt, 5000, {{320, 1028}, 1594, 6}},
      {"anchor off every monitor: the current one",
       monitors[0],
       qw::AnchorRect{-500, -500, 10, 10},
       400,
       {{320, 400}, 6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qw::place_panel(monitors, c.current, c.anchor, c.height), c.want);
  }
  EXPECT_FALSE(qw::place_panel({}, std::nullopt, std::nullopt, 400));
}

TEST(PanelPlacement, SizeReports) {
  struct Case {
    double w, h;
    bool ok;
  };
  // The width may be off from 320 by a half, so 320.5 passes and 319.4 does not. The height limits
  // of 40 and 1000 are themselves allowed.
  const Case cases[] = {{320, 40, true},
                        {320.5, 1000, true},
                        {319.4, 300, false},
                        {320, 39.9, false},
                        {320, 1000.1, false},
                        {std::nan(""), 300, false},
                        {320, std::numeric_limits<double>::infinity(), false}};
  for (const Case& c : cases)
    EXPECT_EQ(qw::is_valid_panel_report(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(PopupPlacement, PopupsKeepClearOfTheCallWindow) {
  const qw::PhysicalRect work{0, 0, 1920, 1040};
  const qw::PhysicalRect toast{1576, 20, 324, 148};
  struct Case {
    const char* name;
    qw::PhysicalRect pill;
    std::pair<std::int32_t, std::int32_t> want;
  };
  // The order is below, above, left, then unchanged. In the third case the gap is 170 - 168 = 2,
  // less than the margin of 8, so the popup goes to 226 + 8 = 234. With the call window ending at
  // 970 there is no room below, and above gives 170 - 148 - 8 = 14. To the left it is 1400 - 324 -
  // 8 = 1068.
  const Case cases[] = {
      {"apart: left where it is", {200, 900, 480, 56}, {1576, 20}},
      {"call window at the top right: below it", {1400, 8, 512, 56}, {1576, 72}},
      {"within the margin counts as covering", {1400, 170, 512, 56}, {1576, 234}},
      {"no room below: above it", {1400, 170, 512, 800}, {1576, 14}},
      {"a tall call window at the right: to its left", {1400, 8, 512, 1024}, {1068, 20}},
      {"no room anywhere: left where it is", {0, 8, 1700, 1024}, {1576, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qw::clear_of(toast, c.pill, work, 8), c.want);
  }
}

}  // namespace
