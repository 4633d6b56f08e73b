// Camera calls of two and five sessions in one process with a moving,
// detailed picture, beside a bare webrtcbin pair that sends the picture at a
// camera link's size, frame rate and bitrate: frames a second and bitrate per
// link, the senders' estimates and the CPU per person. On loopback nothing
// limits a link but the machine, so every camera must be given its maximum
// and the links carry about the frames the bare pair does.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "bench/call_fixture.hpp"
#include "bench/raw_pair.hpp"

namespace qev::engine::bench {
namespace {

using namespace std::chrono_literals;

// A camera link's limit: 120 kbit/s (and 20 frames a second at a third of
// the camera's size).
constexpr double kCameraKbps = 120;

TEST(CameraFigures, AMovingPictureReachesEveryLinkAtTheCamerasRate) {
  std::vector<std::pair<std::size_t, CameraFigures>> calls;
  for (const std::size_t n : {2u, 5u}) {
    Call call;
    ASSERT_TRUE(call.ready());
    const auto f = camera_call(call, n, 20, true, 1280, 720, 10);
    ASSERT_TRUE(f) << n << " sessions: the call did not connect fully";
    std::printf(
        "%zu sessions, %ux%u sent: %.1f fps per link (fewest %.1f), %.0f kbit/s per link (least "
        "%.0f), "
        "estimate %.0f kbit/s, CPU %.0f %% of a core per person\n",
        n, f->width, f->height, f->fps_mean, f->fps_min, f->kbps_mean, f->kbps_min,
        f->estimate_kbps_mean, f->cpu_percent_per_person);
    calls.emplace_back(n, *f);
  }
  // The bare pair sends what a camera link sent.
  rtc_bridge::bench::RawVideo video{static_cast<int>(calls.front().second.width),
                                    static_cast<int>(calls.front().second.height), 20, 120'000};
  if (video.width <= 0 || video.height <= 0) video = {};
  rtc_bridge::bench::RawPair pair(video);
  ASSERT_TRUE(pair.connect());
  const auto bare = pair.send_video(1s, 5s);
  std::printf("bare webrtcbin pair, %dx%d at 20 fps and 120 kbit/s: %.1f fps, %.0f kbit/s\n",
              video.width, video.height, bare.frames_per_second, bare.bits_per_second / 1000);
  for (const auto& [n, f] : calls) {
    SCOPED_TRACE(testing::Message() << n << " sessions");
    EXPECT_GE(f.kbps_mean, 0.6 * kCameraKbps);
    EXPECT_GE(f.fps_mean, 0.5 * bare.frames_per_second);
  }
}

}  // namespace
}  // namespace qev::engine::bench
