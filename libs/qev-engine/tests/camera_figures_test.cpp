// Camera calls of two and five sessions in one process with each of several
// moving, detailed pictures, each beside a bare webrtcbin pair that sends
// the same picture, scaled by `videoscale` to a camera link's size, at its
// frame rate and bitrate: frames a second and the camera stream's bitrate
// per link, the senders' estimates and the CPU per person. On loopback
// nothing limits a link but the machine, so every camera must be given its
// maximum and every link carry the frames the bare pair does, whatever the
// picture, at about its bitrate.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/call_fixture.hpp"
#include "bench/raw_pair.hpp"

namespace qev::engine::bench {
namespace {

using namespace std::chrono_literals;
using rtc_bridge::test::Picture;

// A camera link's limit: 120 kbit/s (and 20 frames a second at a third of
// the camera's size).
constexpr double kCameraKbps = 120;

class CameraFigures : public testing::TestWithParam<Picture> {};

TEST_P(CameraFigures, EveryLinkGetsTheCamerasRateAtAboutTheBarePairsBitrate) {
  const Picture picture = GetParam();
  const std::string name(rtc_bridge::test::picture_name(picture));
  rtc_bridge::bench::RawPair pair(
      rtc_bridge::bench::RawVideo{426, 240, 20, 120'000, static_cast<int>(picture), 1280, 720});
  ASSERT_TRUE(pair.connect());
  const auto bare = pair.send_video(1s, 5s);
  std::printf("%s, bare webrtcbin pair, 426x240 at 20 fps and 120 kbit/s: %.1f fps, %.0f kbit/s\n",
              name.c_str(), bare.frames_per_second, bare.bits_per_second / 1000);
  for (const std::size_t n : {2u, 5u}) {
    SCOPED_TRACE(testing::Message() << name << ", " << n << " sessions");
    Call call;
    ASSERT_TRUE(call.ready());
    const auto f = camera_call(call, n, 20, picture, 1280, 720, 10);
    ASSERT_TRUE(f) << "the call did not connect fully";
    std::printf(
        "%s, %zu sessions, %ux%u sent (smallest): %.1f fps per link (fewest %.1f), %.0f kbit/s "
        "per link (least %.0f), estimate %.0f kbit/s, CPU %.0f %% of a core per person\n",
        name.c_str(), n, f->width, f->height, f->fps_mean, f->fps_min, f->kbps_mean, f->kbps_min,
        f->estimate_kbps_mean, f->cpu_percent_per_person);
    EXPECT_GE(f->kbps_mean, 0.6 * kCameraKbps);
    EXPECT_LE(f->kbps_mean, 1.1 * kCameraKbps);
    EXPECT_GE(f->fps_min, 0.8 * bare.frames_per_second);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, CameraFigures, testing::ValuesIn(rtc_bridge::test::kPictures),
                         [](const auto& info) {
                           std::string s(rtc_bridge::test::picture_name(info.param));
                           for (auto& c : s)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

}  // namespace
}  // namespace qev::engine::bench
