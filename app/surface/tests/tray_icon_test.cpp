// The status icon's pictures, animation frames, theme and sync rule.
#include <gtest/gtest.h>

#include <set>

#include "fake_shell.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/tray.hpp"
#include "qev/app/surface/tray_icon.hpp"

namespace qev::app::surface::tray {
namespace {

// Checks the status icon from its pixels up to the rule that decides when to redraw. render_icon
// turns state, theme, angle and dot scale into an RGBA buffer, which the tests compare by hash, by
// single pixels or as a whole; the knock animation is a list of frames drawn through the same
// picture code. follow carries a SyncState from call to call, so the order of its calls matters.
// The last test goes through a real App and its managed AppState.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

const std::uint8_t* pixel(const IconImage& i, int x, int y) {
  // Rows are 36 pixels wide with four bytes each, so (18, 18) starts at byte (18 * 36 + 18) * 4 =
  // 2664. Both coordinates must lie in 0 to 35, and the pointer is good only while the image
  // lives.
  return &i.rgba[(y * 36 + x) * 4];
}

// The pictures pinned by hash; the next test states what they must show.
TEST(TrayIcon, PicturesByStateAndTheme) {
  struct Case {
    const char* name;
    bool active;
    TrayTheme theme;
    double angle, scale;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"idle dark", false, TrayTheme::Dark, 0, 1.0, 18372391715385600515ull},
      {"idle light", false, TrayTheme::Light, 0, 1.0, 15718030676605949855ull},
      {"active dark", true, TrayTheme::Dark, 0, 1.0, 1075014129382675651ull},
      {"active light", true, TrayTheme::Light, 0, 1.0, 3976133011069205263ull},
      {"knock tilt", true, TrayTheme::Dark, 14, 1.2, 18099930229525829219ull},
  };
  for (const auto& c : cases) {
    const IconImage image = render_icon(c.active, c.theme, c.angle, c.scale);
    // 36 * 36 * 4 = 5184 bytes. A wrong size stops the test here, before a hash mismatch that
    // would say less.
    ASSERT_EQ(image.rgba.size(), 5184u) << c.name;
    EXPECT_EQ(fnv1a(image.rgba), c.hash) << c.name;
  }
}

TEST(TrayIcon, DotColourSoftEdgesAndTurn) {
  const IconImage idle = render_icon(false, TrayTheme::Dark, 0, 1.0);
  const IconImage active = render_icon(true, TrayTheme::Dark, 0, 1.0);
  const IconImage light = render_icon(true, TrayTheme::Light, 0, 1.0);
  // The centre lies in the dot: base colour idle, accent colour active.
  EXPECT_EQ(std::vector<int>(pixel(idle, 18, 18), pixel(idle, 18, 18) + 4),
            (std::vector<int>{241, 238, 230, 255}));
  EXPECT_EQ(std::vector<int>(pixel(active, 18, 18), pixel(active, 18, 18) + 4),
            (std::vector<int>{180, 122, 219, 255}));
  EXPECT_EQ(std::vector<int>(pixel(light, 18, 18), pixel(light, 18, 18) + 4),
            (std::vector<int>{157, 91, 201, 255}));
  // Untouched pixels are all zero; touched ones step in sixteenths.
  EXPECT_EQ(std::vector<int>(pixel(idle, 0, 0), pixel(idle, 0, 0) + 4),
            (std::vector<int>{0, 0, 0, 0}));
  std::set<int> allowed;
  // Integer division rounds down, so the allowed alpha values run 0, 15, 31 and so on to 255; half
  // coverage is 8 * 255 / 16 = 127.
  for (int k = 0; k <= 16; ++k) allowed.insert(k * 255 / 16);
  std::set<int> seen;
  // Alpha is the fourth byte of a pixel, hence the start at 3 and the step of 4.
  for (std::size_t i = 3; i < idle.rgba.size(); i += 4) seen.insert(idle.rgba[i]);
  for (int a : seen) EXPECT_TRUE(allowed.count(a)) << a;
  // At least four different values means at least two lie between clear and opaque; a hard-edged
  // drawing would give just 0 and 255.
  EXPECT_GT(seen.size(), 3u) << "soft edges";
  // Turned by 14°: the arcs move, the round dot does not.
  const IconImage turned = render_icon(true, TrayTheme::Dark, 14, 1.0);
  EXPECT_NE(turned.rgba, active.rgba);
  EXPECT_EQ(std::vector<int>(pixel(turned, 18, 18), pixel(turned, 18, 18) + 4),
            std::vector<int>(pixel(active, 18, 18), pixel(active, 18, 18) + 4));
}

TEST(TrayIcon, KnockFramesAndDotCurve) {
  const auto frames = knock_keyframes();
  // The loop below indexes twelve entries, so a shorter list has to stop the test here.
  ASSERT_EQ(frames.size(), 12u);
  const std::uint64_t durations[12] = {110, 110, 110, 110, 88, 220, 110, 110, 110, 110, 88, 924};
  // The same swing of 14, -12, 9, -5 plays twice, with a rest at 0 between the two and a long one
  // of 924 ms at the end.
  const double angles[12] = {0, 14, -12, 9, -5, 0, 0, 14, -12, 9, -5, 0};
  std::uint64_t total = 0;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(frames[i].duration_ms, durations[i]) << i;
    EXPECT_EQ(frames[i].angle, angles[i]) << i;
    total += frames[i].duration_ms;
  }
  EXPECT_EQ(total, 2200u);
  struct Point {
    double t, want;
  };
  // The dot swells twice, peaking at 12 and 46. The points between fit straight lines: 6 is
  // halfway to the first peak and gives 1.1, as does 35, halfway from 24 to 46. Past 100 the scale
  // stays at 1.0.
  for (const Point p :
       {Point{0, 1.0}, Point{6, 1.1}, Point{12, 1.2}, Point{24, 1.0}, Point{35, 1.1},
        Point{46, 1.2}, Point{58, 1.0}, Point{80, 1.0}, Point{100, 1.0}, Point{140, 1.0}})
    EXPECT_NEAR(dot_scale(p.t), p.want, 1e-12) << p.t;
  // The last frame is the plain active icon.
  const auto drawn = render_knock_frames(frames, TrayTheme::Light);
  ASSERT_EQ(drawn.size(), 12u);
  EXPECT_EQ(drawn.back().first.rgba, render_icon(true, TrayTheme::Light, 0, 1.0).rgba);
  EXPECT_EQ(drawn.back().second, 924u);
}

TEST(TrayIcon, ThemeFromTheSwitchOrTheDesktop) {
  using testing::MapEnv;
  struct Case {
    // Empty means the variable is absent from the environment, which is a different case from one
    // set to "0".
    std::optional<std::string> forced;
    std::optional<bool> desktop_light;
    TrayTheme want;
  };
  // Only "1" forces the light theme. Other values do not force the dark one: "0" on a light
  // desktop still gives Light. With no switch and no known desktop look, the result is Dark.
  const Case cases[] = {
      {"1", false, TrayTheme::Light},
      {"1", std::nullopt, TrayTheme::Light},
      {"true", false, TrayTheme::Dark},
      {"0", true, TrayTheme::Light},
      {std::nullopt, std::nullopt, TrayTheme::Dark},
      {std::nullopt, true, TrayTheme::Light},
  };
  for (const auto& c : cases) {
    MapEnv env(c.forced ? std::map<std::string, std::string>{{"QEV_TRAY_LIGHT", *c.forced}}
                        : std::map<std::string, std::string>{});
    EXPECT_EQ(light_theme(env, c.desktop_light), c.want) << c.forced.value_or("unset");
  }
}

TEST(TrayIcon, SyncRedrawsOnlyForNewerChangedInputs) {
  SyncState s;
  // The first idle sync does not redraw, even with another theme than at set-up.
  EXPECT_FALSE(follow(s, 2, false, false, TrayTheme::Light));
  // A newer revision alone is no reason to redraw while the inputs stay the same.
  EXPECT_FALSE(follow(s, 3, false, false, TrayTheme::Light));
  auto themed = follow(s, 4, false, false, TrayTheme::Dark);
  ASSERT_TRUE(themed);
  EXPECT_FALSE(themed->active);
  // A call, then a knock during it, then a late older snapshot.
  auto call = follow(s, 5, true, false, TrayTheme::Dark);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->active);
  EXPECT_FALSE(call->animate);
  // The knock counts as active even though the call flag is false here, and it asks for the
  // animation.
  auto knock = follow(s, 6, false, true, TrayTheme::Dark);
  ASSERT_TRUE(knock);
  EXPECT_TRUE(knock->active);
  EXPECT_TRUE(knock->animate);
  EXPECT_FALSE(follow(s, 5, false, false, TrayTheme::Dark)) << "an older snapshot changes nothing";
  EXPECT_EQ(s.last_revision, 6u);
  // The refused snapshot carried no knock, yet the stored flag stays set: an older revision must
  // not overwrite what a newer one left.
  EXPECT_TRUE(s.incoming);
}

TEST(TrayIcon, MenuInOrder) {
  std::vector<std::string> ids;
  for (const auto& e : kMenu) ids.emplace_back(e.id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"qev-open", "qev-start", "", "qev-settings", "", "qev-quit"}));
  // The label ends in the single ellipsis character, not three dots.
  EXPECT_EQ(kMenu[3].label, "Einstellungen \u2026");
}

}  // namespace
}  // namespace qev::app::surface::tray

namespace qev::app::surface::tray {
namespace {

TEST(TrayIcon, NoHostIsToldOnceAndTheSnapshotSaysNone) {
  Runtime rt{1};
  testing::MapEnv env;
  App app(rt, env);
  auto state = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  app.managed().manage(state);
  TrayModule module;
  module.register_state(app);
  // Taken after the set-up, so the difference checked below comes from the two calls alone.
  const auto before = state->snapshot().revision;
  on_unhosted(app);
  // The second call finds the backend already at None and must not publish another revision. A
  // default ShellInfo starts with a different backend, so the first call does make a change.
  on_unhosted(app);
  EXPECT_EQ(state->snapshot().shell.tray_backend, forms::TrayBackend::None);
  EXPECT_EQ(state->snapshot().revision, before + 1) << "told once";
}

}  // namespace
}  // namespace qev::app::surface::tray
