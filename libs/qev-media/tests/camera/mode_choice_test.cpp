/*
 * Checks how a camera mode is picked from a list for a wanted size and rate, and how pixel format
 * codes and frame intervals are translated. The ranking cases are a table in which most rows set
 * two modes against each other to isolate one rule.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qev/media/camera_mode.hpp"

namespace qev::media {
namespace {

constexpr auto kNv12 = fourcc('N', 'V', '1', '2');
constexpr auto kMjpg = fourcc('M', 'J', 'P', 'G');
constexpr auto kYuyv = fourcc('Y', 'U', 'Y', 'V');
constexpr auto kRgb = fourcc('R', 'G', 'B', '3');

TEST(ModeChoice, RankingTable) {
  struct Case {
    const char* name;
    std::vector<CameraMode> modes;
    std::uint32_t w, h, fps;
    // Index into modes, or empty when no listed mode is usable.
    std::optional<std::size_t> winner;
  };
  // Rate is weighed before size: for 1280 x 720 at 30, a 1920 x 1080 mode at 30 beats the exact
  // size at 15. Covering means both sides: 1080 x 1920 is too narrow for 1280 x 720, and wins its
  // row only by having more pixels than 640 x 480.
  const Case cases[] = {
      {"rate outranks size", {{1920, 1080, kNv12, 30}, {1280, 720, kNv12, 15}}, 1280, 720, 30, 0},
      {"cost: nv12 over mjpeg", {{1280, 720, kMjpg, 30}, {1280, 720, kNv12, 30}}, 1280, 720, 30, 1},
      {"cost: nv12 over yuyv", {{1280, 720, kYuyv, 30}, {1280, 720, kNv12, 30}}, 1280, 720, 30, 1},
      {"smallest covering area", {{1280, 720, kNv12, 30}, {800, 600, kNv12, 30}}, 640, 480, 30, 1},
      {"short: larger area wins",
       {{640, 480, kNv12, 30}, {1080, 1920, kNv12, 30}},
       1280,
       720,
       30,
       1},
      {"no rate is class 0", {{1280, 720, kNv12, 15}, {1280, 720, kYuyv, 0}}, 1280, 720, 30, 1},
      {"5 fps behind 15 fps", {{1280, 720, kNv12, 5}, {1280, 720, kNv12, 15}}, 1280, 720, 30, 1},
      {"earlier of equals", {{640, 480, kNv12, 30}, {640, 480, kNv12, 30}}, 640, 480, 30, 0},
      {"unknown code and zero size", {{640, 480, kRgb, 30}, {0, 480, kNv12, 30}}, 640, 480, 30, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = rank_camera_modes(c.modes, c.w, c.h, c.fps);
    // Has to stop the test on a mismatch, since the next check dereferences the result.
    ASSERT_EQ(best.has_value(), c.winner.has_value());
    if (c.winner) {
      EXPECT_EQ(*best, c.modes[*c.winner]);
    }
  }
}

TEST(ModeChoice, CodesAndIntervals) {
  EXPECT_EQ(mode_codec_name(fourcc('Y', 'U', '1', '2')), "i420");
  EXPECT_EQ(mode_codec_name(fourcc('J', 'P', 'E', 'G')), "mjpeg");
  // A code without a known format still gets a name, so the name does not prove that the format is
  // supported.
  EXPECT_EQ(mode_codec_name(kRgb), "grey");
  EXPECT_EQ(camera_format_of(fourcc('N', 'V', '2', '1')), CameraFormat::Nv21);
  EXPECT_EQ(camera_format_of(kRgb), std::nullopt);
  // V4L2 states frame intervals in seconds.
  EXPECT_EQ(fps_of_interval(1, 30), 30u);
  EXPECT_EQ(fps_of_interval(1001, 30000), 30u);
  // 15 / 2 is 7.5 and rounds up to 8, just as 30000 / 1001, about 29.97, gives 30.
  EXPECT_EQ(fps_of_interval(2, 15), 8u);
  // A zero interval gives rate 0 instead of a division by zero.
  EXPECT_EQ(fps_of_interval(0, 30), 0u);
}

}  // namespace
}  // namespace qev::media
