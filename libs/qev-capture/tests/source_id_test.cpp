// Source identifiers and the device gate's rule.
#include <gtest/gtest.h>

#include "qev/capture/exclusion.hpp"
#include "qev/capture/source.hpp"

namespace qev::capture {
namespace {

TEST(ShareSourceIdTest, ParsesOnlyCanonicalIdentifiers) {
  constexpr std::uint32_t own = 777;
  for (const char* bad : {"display:0", "display:007", "display:+7", "display:", "Display:7", "display:7:1",
                          "window:5", "window:5:0", "window:5:05", "window:5:777", "window:0:5",
                          "window:5:4294967296", "display:18446744073709551616", "", "display",
                          "window:5:42:1", "display:-1", "display: 7"})
    EXPECT_FALSE(ShareSourceId::parse(bad, own)) << bad;
  EXPECT_EQ(ShareSourceId::parse("window:5:4242", own), (CaptureTarget{CaptureSourceKind::Window, 4242, 5}));
  EXPECT_EQ(ShareSourceId::parse("display:18446744073709551615", own),
            (CaptureTarget{CaptureSourceKind::Display, 0, UINT64_MAX}));
  // A window id written for one process does not parse in that process.
  const std::string mine = ShareSourceId::window(9, own_process_id());
  EXPECT_FALSE(ShareSourceId::parse(mine, own_process_id()));
  EXPECT_TRUE(ShareSourceId::parse(mine, own_process_id() + 1));
  EXPECT_EQ(ShareSourceId::display(42), "display:42");
}

TEST(DeviceGateTest, FlagIsOffOnlyForTheOffWords) {
  EXPECT_TRUE(env_flag_is_off(std::nullopt));
  for (const char* off : {"", "  Off  ", "FALSE", "0", "no", "\tno\n", "\xff", "1\xc0"})
    EXPECT_TRUE(env_flag_is_off(off)) << off;
  for (const char* on : {"1", "yes", "true", "disabled", "0 0"})
    EXPECT_FALSE(env_flag_is_off(on)) << on;
}

TEST(DeviceGateTest, GateReadsTheEnvironment) {
  ::setenv("QEV_NO_REAL_DEVICES", " off ", 1);
  EXPECT_TRUE(capture_devices_disabled());
  ::setenv("QEV_NO_REAL_DEVICES", "1", 1);
  auto r = capture_devices_disabled();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "screen-devices-disabled");
  ::unsetenv("QEV_NO_REAL_DEVICES");
}

}  // namespace
}  // namespace qev::capture

namespace qev::capture {
namespace {

TEST(DisplayExclusionTest, RefusedUnderAWaylandCompositor) {
  struct Case {
    std::optional<std::string_view> session_type, wayland_display;
    bool guaranteed;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, true},
                                         {"x11", std::nullopt, true},
                                         {"x11", "", true},
                                         {"wayland", std::nullopt, false},
                                         {std::nullopt, "wayland-0", false},
                                         {"x11", "wayland-1", false}})
    EXPECT_EQ(display_exclusion_guaranteed(c.session_type, c.wayland_display), c.guaranteed)
        << c.session_type.value_or("-") << " " << c.wayland_display.value_or("-");
}

}  // namespace
}  // namespace qev::capture
