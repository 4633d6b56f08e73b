/*
 * Tests how WindowGeometry places a window, follows its events and stores its size per monitor,
 * using a fake window and a real JSON file in a temporary folder. The usual course is to place a
 * hidden window, which sets the baseline size, then show it, resize or move it, and save directly
 * or through a close request. The file is then read back. Stored sizes are outer logical ones,
 * frame included, while the fake window keeps its sizes and position in physical pixels.
 */
#include "qev/app/windows/geometry_store.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qev/log/capture.hpp"
#include "tavro/support/size_map.hpp"

namespace qw = qev::app::windows;
namespace fs = std::filesystem;

namespace {

// A window as a desktop would keep it: inner size plus a frame, on one of the
// test's monitors (the one holding its top-left corner).
struct FakeWindow final : qw::GeometryWindow {
  // Not owned; SetUp points it at the fixture's list, so a test that replaces the list also
  // changes what the window sees.
  std::vector<qw::MonitorArea>* monitors = nullptr;
  double scale = 1.0;
  double frame_w = 0, frame_h = 0;  // physical
  double x = 0, y = 0, inner_w = 800, inner_h = 600;
  bool shown = true, max = false, full = false;
  qw::LogicalSize min_inner;
  int positions_set = 0;

  std::optional<bool> visible() const override { return shown; }
  std::optional<bool> minimized() const override { return false; }
  std::optional<bool> maximized() const override { return max; }
  std::optional<bool> fullscreen() const override { return full; }
  std::optional<double> scale_factor() const override { return scale; }
  std::optional<qw::LogicalSize> outer_size() const override {
    return qw::LogicalSize{inner_w + frame_w, inner_h + frame_h};
  }
  std::optional<qw::LogicalSize> inner_size() const override {
    return qw::LogicalSize{inner_w, inner_h};
  }
  std::optional<qw::Point> outer_position() const override { return qw::Point{x, y}; }
  std::optional<qw::MonitorArea> current_monitor() const override {
    for (const auto& m : *monitors) {
      // Only x is compared, so test monitors have to lie side by side. The work width is logical
      // and is multiplied by the monitor's scale to match the physical x.
      if (x >= m.work_origin.x && x < m.work_origin.x + m.work_size.width * m.scale) return m;
    }
    return std::nullopt;
  }
  // The minimum is only recorded. The fake does not enforce it, so a window that has to grow must
  // be resized by the store itself.
  void set_min_inner_size_logical(qw::LogicalSize s) override { min_inner = s; }
  void set_inner_size_logical(qw::LogicalSize s) override {
    inner_w = s.width * scale, inner_h = s.height * scale;
  }
  void set_inner_size(std::uint32_t w, std::uint32_t h) override { inner_w = w, inner_h = h; }
  // Counts each call, even one that sets the same position, so tests can tell whether the store
  // touched the window.
  void set_outer_position(std::int32_t nx, std::int32_t ny) override {
    x = nx, y = ny, ++positions_set;
  }
  void unmaximize() override { max = false; }

  // The size as it appears in the file. At scale 2, an inner height of 740 and a frame of 60 give
  // (740 + 60) / 2 = 400.
  qw::LogicalSize outer_logical() const {
    return {(inner_w + frame_w) / scale, (inner_h + frame_h) / scale};
  }
  // The user drags the window's edge.
  void user_resize(qw::WindowGeometry& g, double w, double h) {
    inner_w = w - frame_w, inner_h = h - frame_h;
    g.on_event(*this, qw::GeometryEvent::Resized);
  }
};

qw::MonitorArea area(std::string key, double ox, double w, double h, double scale = 1.0) {
  return qw::MonitorArea{std::move(key), {w, h}, {ox, 0}, scale};
}

class GeometryStore : public ::testing::Test {
 protected:
  // Process id and test name together give each running test its own folder.
  fs::path dir =
      fs::temp_directory_path() / ("qev-geometry-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / "window-sizes.json";
  std::vector<qw::MonitorArea> monitors{area("A:1920x1040@0,0", 0, 1920, 1040),
                                        area("B:1280x984@1920,0", 1920, 1280, 984)};
  // A copy of the monitor, so tests that replace the list have to set this as well.
  std::optional<qw::MonitorArea> pointer = monitors[0];
  // The callbacks read the fixture when they are called, so a test can change pointer after the
  // store has been built.
  qw::WindowGeometry store{
      "settings", {720, 460}, [this] { return std::optional(dir); }, [this] { return pointer; }};
  FakeWindow win;

  void SetUp() override {
    fs::remove_all(dir);
    win.monitors = &monitors;
    // A frame of 30 on top of the default inner height of 460 explains the 720 by 490 outer size
    // expected in many tests.
    win.frame_w = 0, win.frame_h = 30;
  }
  void TearDown() override { fs::remove_all(dir); }
  tavro::support::SizeMap stored() { return tavro::support::load_size_map(file).value(); }
  void write(std::string_view bytes) {
    fs::create_directories(dir);
    std::ofstream(file) << bytes;
  }
};

TEST_F(GeometryStore, PlacementSizeFromTheFileBoundedByDefaultAndWorkArea) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    qw::LogicalSize want;
  };
  // A stored size is raised to the default plus frame and cut to the work area, each side by
  // itself. An entry with a zero or negative side is dropped whole: width 900 with height -5 gives
  // 720, not 900.
  const Case cases[] = {
      {"no file: the default size and the frame", nullptr, {720, 490}},
      {"stored size", R"({"A:1920x1040@0,0":{"width":1000.0,"height":700.0}})", {1000, 700}},
      {"below default plus frame",
       R"({"A:1920x1040@0,0":{"width":300.0,"height":200.0}})",
       {720, 490}},
      {"above the work area",
       R"({"A:1920x1040@0,0":{"width":5000.0,"height":3000.0}})",
       {1920, 1040}},
      {"zero width", R"({"A:1920x1040@0,0":{"width":0,"height":700.0}})", {720, 490}},
      {"negative height", R"({"A:1920x1040@0,0":{"width":900,"height":-5}})", {720, 490}},
      {"other monitor only", R"({"B:1280x984@1920,0":{"width":900.0,"height":600.0}})", {720, 490}},
      {"corrupt file", R"({"A:1920x1040@0,0":{"width":)", {720, 490}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Store and window are shared by the cases, so the file of the previous case has to go first.
    fs::remove_all(dir);
    if (c.file != nullptr) write(c.file);
    win.shown = false;
    store.place_work_window(win, std::nullopt, false);
    EXPECT_EQ(win.outer_logical(), c.want);
    // Centred in the work area.
    EXPECT_EQ(win.x, std::round((1920 - c.want.width) * 0.5));
    EXPECT_EQ(win.y, std::round((1040 - c.want.height) * 0.5));
    EXPECT_EQ(win.min_inner, (qw::LogicalSize{720, 460}));
  }
}

TEST_F(GeometryStore, SmallWorkAreaLowersTheMinimumAndScaleConvertsToPhysical) {
  monitors = {area("S:700x400@0,0", 0, 700, 400, 2.0)};
  pointer = monitors[0];
  win.scale = 2.0, win.frame_h = 60, win.shown = false;
  store.place_work_window(win, std::nullopt, false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{700, 400}));
  EXPECT_EQ(win.inner_w, 1400);
  EXPECT_EQ(win.inner_h, 740);
  // The frame of 60 physical pixels is 30 logical ones at scale 2, which leaves 400 - 30 = 370 for
  // the inner height. The width drops from 720 to the 700 available.
  EXPECT_EQ(win.min_inner, (qw::LogicalSize{700, 370}));
}

TEST_F(GeometryStore, OnlyResizesBeyondTheSlackAreSavedPerMonitor) {
  write(R"({"A:1920x1040@0,0":{"width":1000.0,"height":700.0}})");
  win.shown = false;
  // Placing the window makes 1000 by 700 the baseline for the resizes below.
  store.place_work_window(win, std::nullopt, false);
  win.shown = true;
  // A difference of 1.5 is within the slack, so the entry stays as it was. The save still returns
  // true, because having nothing to write is no failure.
  win.user_resize(store, 1001.5, 700);
  EXPECT_TRUE(store.save_work_size(win));
  EXPECT_EQ(stored().at("A:1920x1040@0,0"), (tavro::support::Size{1000, 700}));

  // Now 3 away from the baseline and therefore written.
  win.user_resize(store, 1003, 700);
  EXPECT_TRUE(store.save_work_size(win));
  EXPECT_EQ(stored().at("A:1920x1040@0,0"), (tavro::support::Size{1003, 700}));
  EXPECT_EQ(tavro::support::format_size_map(stored()),
            R"({"A:1920x1040@0,0":{"width":1003.0,"height":700.0}})");
}

TEST_F(GeometryStore, ASizeEqualToTheWorkAreaIsWrittenOnlyWhereAnEntryExists) {
  // B has an entry, A has none; on each the user resizes the window to the work area.
  write(R"({"B:1280x984@1920,0":{"width":900.0,"height":600.0}})");
  win.shown = false;
  store.place_work_window(win, monitors[1], true);
  win.shown = true;
  win.user_resize(store, 1280, 984);
  ASSERT_TRUE(store.save_work_size(win));
  // Dragged to A, where its size is the new baseline, then resized to A's work area.
  win.x = 100;
  // The window arrives on A still 1280 by 984, and that becomes the baseline there. The resize
  // that follows is a real change, so only the missing entry for A keeps it from being written.
  store.on_event(win, qw::GeometryEvent::Moved);
  win.user_resize(store, 1920, 1040);
  ASSERT_TRUE(store.save_work_size(win));
  EXPECT_EQ(stored(), (tavro::support::SizeMap{{"B:1280x984@1920,0", {1280, 984}}}));
}

TEST_F(GeometryStore, TwoMonitorsKeepTheirSizesAndAMissingMonitorFallsBackToTheDefault) {
  win.shown = false;
  store.place_work_window(win, monitors[0], false);
  win.shown = true;
  win.user_resize(store, 1200, 800);
  // Moved to B: the changed size of A becomes pending, B starts a clean baseline.
  win.x = 2000, win.y = 10;
  store.on_event(win, qw::GeometryEvent::Moved);
  store.on_event(win, qw::GeometryEvent::CloseRequested);
  // B gets no entry because its size came from the move and not from a resize.
  EXPECT_EQ(stored(), (tavro::support::SizeMap{{"A:1920x1040@0,0", {1200, 800}}}));

  // The next run: A comes back at its size, B (never resized) at the default size.
  qw::WindowGeometry next{
      "settings", {720, 460}, [this] { return std::optional(dir); }, [this] { return pointer; }};
  win.shown = false;
  next.place_work_window(win, monitors[0], false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{1200, 800}));
  next.place_work_window(win, monitors[1], false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{720, 490}));
  // Centred on B: its origin plus (1280 - 720) / 2.
  EXPECT_EQ(win.x, 1920 + 280);

  // A removed between runs (the smaller B now sits where it was): a stored
  // size for another key is never applied, the window opens at the default size.
  monitors = {area("B:1280x984@0,0", 0, 1280, 984)};
  pointer = monitors[0];
  next.place_work_window(win, std::nullopt, false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{720, 490}));
  EXPECT_EQ(win.x, 280);
}

TEST_F(GeometryStore, ACorruptFileIsNeverOverwritten) {
  const std::string corrupt = R"({"A:1920x1040@0,0":[1,)";
  write(corrupt);
  win.shown = false;
  store.place_work_window(win, std::nullopt, false);
  win.shown = true;
  win.user_resize(store, 1000, 700);
  {
    // The close request saves; its failure is logged.
    qev::log::Capture capture;
    store.on_event(win, qw::GeometryEvent::CloseRequested);
    const auto lines = capture.events_for("qev_app::window_geometry");
    // Has to be an ASSERT, since the next lines read the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with("could not save work window size: "))
        << lines[0].message;
    EXPECT_EQ(lines[0].level, qev::log::Level::Debug);
  }
  // The failed save on close has not discarded the size, so a second attempt fails in the same
  // way.
  EXPECT_FALSE(store.save_work_size(win));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), corrupt);
  // Still pending: written once the file is removed.
  fs::remove(file);
  // A missing file, unlike a corrupt one, does not block the save.
  EXPECT_TRUE(store.save_work_size(win));
  EXPECT_EQ(stored().at("A:1920x1040@0,0"), (tavro::support::Size{1000, 700}));
}

TEST_F(GeometryStore, BringingAVisibleWindowToTheFront) {
  win.shown = false;
  store.place_work_window(win, monitors[0], false);
  win.shown = true;

  // Maximized on its own monitor: left alone, unless forced.
  win.max = true;
  // The flag alone would not show a window that was moved while maximized, so the calls are
  // compared too.
  const int before = win.positions_set;
  store.place_work_window(win, monitors[0], false);
  EXPECT_TRUE(win.max);
  EXPECT_EQ(win.positions_set, before);
  store.place_work_window(win, monitors[0], true);
  EXPECT_FALSE(win.max);
  EXPECT_GT(win.positions_set, before);

  // A size the user chose that fits: kept, only moved back inside the work area.
  win.user_resize(store, 900, 600);
  // The right edge would be at 1200 + 900 = 2100, beyond 1920, so the window has to move left to
  // 1020.
  win.x = 1200, win.y = 10;
  store.place_work_window(win, monitors[0], false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{900, 600}));
  EXPECT_EQ(win.x, 1020);

  // Towards another monitor: moved there at that monitor's size (none stored: the default).
  store.place_work_window(win, monitors[1], false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{720, 490}));
  EXPECT_EQ(win.x, 1920 + 280);
}

TEST_F(GeometryStore, FitOnMonitorHasAMarginOfSixteenPixelsTimesTheScale) {
  struct Case {
    const char* name;
    double x, y, scale;
    double want_x, want_y;
  };
  // The margin is 16 at scale 1 and 32 at scale 2, which is why 20 outside is corrected in one
  // case and accepted in the other. In the last case the centre is at 3400, off the monitor, so
  // the window is centred at (1920 - 800) / 2 = 560.
  const Case cases[] = {
      {"10 px outside stays", -10, 100, 1.0, -10, 100},
      {"20 px outside moves in", -20, 100, 1.0, 0, 100},
      {"20 px outside at scale 2 stays", -20, 100, 2.0, -20, 100},
      {"centre outside: centred", 3000, 2000, 1.0, 560, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win.x = c.x, win.y = c.y, win.inner_w = 800, win.inner_h = 570;
    // Dividing by the scale keeps the physical work area at 1920 by 1040 in all cases. The
    // window's own scale stays 1, so the margin has to come from the area passed in.
    qw::MonitorArea a = area("A", 0, 1920 / c.scale, 1040 / c.scale, c.scale);
    qw::WindowGeometry::fit_on_monitor(win, a);
    EXPECT_EQ(win.x, c.want_x);
    EXPECT_EQ(win.y, c.want_y);
  }
  // Larger than the work area: shrunk to it, the frame taken off the inner size.
  win.x = 0, win.y = 0, win.inner_w = 2500, win.inner_h = 1500;
  qw::WindowGeometry::fit_on_monitor(win, area("A", 0, 1920, 1040));
  EXPECT_EQ(win.inner_w, 1920);
  // The work height of 1040 less the frame of 30.
  EXPECT_EQ(win.inner_h, 1010);
}

TEST_F(GeometryStore, AScaleChangeRaisesTheMinimumOnTheNextResizeOrFocus) {
  monitors = {area("A", 0, 1920, 1040)};
  pointer = monitors[0];
  win.x = 0, win.inner_w = 500, win.inner_h = 300;
  // The event only marks the minimum as due for a refresh; the window keeps its size of 500 by 300
  // until the focus event raises it to 720 by 460.
  store.on_event(win, qw::GeometryEvent::ScaleChanged);
  EXPECT_TRUE(store.tracker().refresh);
  store.on_event(win, qw::GeometryEvent::Moved);  // a move does not refresh
  EXPECT_TRUE(store.tracker().refresh);
  store.on_event(win, qw::GeometryEvent::Focused);
  EXPECT_FALSE(store.tracker().refresh);
  EXPECT_EQ(win.min_inner, (qw::LogicalSize{720, 460}));
  EXPECT_EQ(win.inner_w, 720);
  EXPECT_EQ(win.inner_h, 460);
  // Growing to the minimum is the store's own change and must not leave the tracker in another
  // phase.
  EXPECT_EQ(store.tracker().phase, qw::GeometryTracker::Phase::Idle);
}

TEST_F(GeometryStore, NoFolderMeansPlacementAtTheDefaultSizeAndNoSave) {
  // A store whose folder callback returns nothing. Placement still works, but a changed size has
  // nowhere to go, so the save reports false.
  qw::WindowGeometry homeless{
      "settings", {720, 460}, [] { return std::optional<fs::path>(); }, [this] { return pointer; }};
  win.shown = false;
  homeless.place_work_window(win, std::nullopt, false);
  EXPECT_EQ(win.outer_logical(), (qw::LogicalSize{720, 490}));
  win.shown = true;
  win.user_resize(homeless, 1000, 700);
  EXPECT_FALSE(homeless.save_work_size(win));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
