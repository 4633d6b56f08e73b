// Scaling and conversion against libyuv called directly, and packets per
// second through the hub for five camera sources at 30 fps.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "hub/hub_fixture.hpp"
#include "hub/reference.hpp"
#include "qev/media/scaler.hpp"

namespace {

using namespace qev::media;

// 1080p to 640x360 is a factor of 3 each way, and 720p a factor of 2. The sizes are even, so
// halving them for the chroma planes loses nothing.
constexpr std::uint32_t kW = 1920, kH = 1080, kOw = 640, kOh = 360;

// A w x h I420 picture scaled to 640x360 by the hub's scaler.
void scale_to_360p(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  // The libyuv counterpart calls noise with the same arguments.
  const auto px = testing::noise(packed_i420_size(w, h), 1);
  const auto img = FrameImage::make(w, h, PixelLayout::I420, w, 0, px).value();
  const auto planes = plane_layout(img, nullptr).value();
  std::vector<std::uint8_t> out(packed_i420_size(kOw, kOh));
  // Kept outside the loop, like the output buffer, so that iterations can reuse its memory.
  ScaleScratch scratch;
  for (auto _ : state) {
    Scaler::scale_i420(planes, {0, 0, double(w), double(h)}, kOw, kOh, out, scratch);
    // Makes the output count as used, so the compiler cannot drop the scaling.
    benchmark::DoNotOptimize(out.data());
  }
}

// The same by libyuv's box filter called directly.
void libyuv_scale_to_360p(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto src = testing::noise(packed_i420_size(w, h), 1);
  std::vector<std::uint8_t> out(packed_i420_size(kOw, kOh));
  const std::uint8_t* y = src.data();
  // The planes lie back to back: for 1920x1080, Y takes 2,073,600 bytes, U the next 518,400, and V
  // starts at 2,592,000. This holds for even sizes.
  const std::uint8_t* u = y + w * h;
  const std::uint8_t* v = u + (w / 2) * (h / 2);
  std::uint8_t* oy = out.data();
  // For 640x360, U starts at 230,400 and V at 288,000.
  std::uint8_t* ou = oy + kOw * kOh;
  std::uint8_t* ov = ou + (kOw / 2) * (kOh / 2);
  for (auto _ : state) {
    // Rows are tightly packed, so the strides are the plane widths: full for Y, half for U and V.
    libyuv::I420Scale(y, w, u, w / 2, v, w / 2, w, h, oy, kOw, ou, kOw / 2, ov, kOw / 2, kOw, kOh,
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ScaleI420_1080p_to_360p(benchmark::State& state) {
  scale_to_360p(state, kW, kH);
}
BENCHMARK(BM_ScaleI420_1080p_to_360p)->Unit(benchmark::kMillisecond);
void BM_Libyuv_I420Scale_Box_1080p_to_360p(benchmark::State& state) {
  libyuv_scale_to_360p(state, kW, kH);
}
BENCHMARK(BM_Libyuv_I420Scale_Box_1080p_to_360p)->Unit(benchmark::kMillisecond);

// A 720p camera for a 360p tile: a whole halving, through libyuv's box rows.
void BM_ScaleI420_720p_to_360p(benchmark::State& state) {
  scale_to_360p(state, 1280, 720);
}
BENCHMARK(BM_ScaleI420_720p_to_360p)->Unit(benchmark::kMicrosecond);
void BM_Libyuv_I420Scale_Box_720p_to_360p(benchmark::State& state) {
  libyuv_scale_to_360p(state, 1280, 720);
}
BENCHMARK(BM_Libyuv_I420Scale_Box_720p_to_360p)->Unit(benchmark::kMicrosecond);

// Converts through the call that returns a new picture, so each iteration also pays for producing
// its result. The row stride is 1920 * 4 = 7680 bytes.
void BM_BgraToI420_1080p(benchmark::State& state) {
  const auto img =
      FrameImage::make(kW, kH, PixelLayout::Bgra, kW * 4, 0, testing::noise(kW * kH * 4, 2))
          .value();
  for (auto _ : state) benchmark::DoNotOptimize(to_packed_i420(img));
}
BENCHMARK(BM_BgraToI420_1080p)->Unit(benchmark::kMillisecond);

// Into a reused buffer, as the hub's frames take theirs from its pool.
void BM_BgraToI420Into_1080p(benchmark::State& state) {
  const auto img =
      FrameImage::make(kW, kH, PixelLayout::Bgra, kW * 4, 0, testing::noise(kW * kH * 4, 2))
          .value();
  // Lives across iterations, so a buffer sized once can serve the later ones.
  PackedI420 out;
  for (auto _ : state) {
    to_packed_i420_into(img, out);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(BM_BgraToI420Into_1080p)->Unit(benchmark::kMillisecond);

// libyuv names its formats by the little-endian word, so its ARGB lies in memory as B, G, R, A,
// the same order as the Bgra layout above.
void BM_Libyuv_ARGBToI420_1080p(benchmark::State& state) {
  const auto px = testing::noise(kW * kH * 4, 2);
  std::vector<std::uint8_t> out(packed_i420_size(kW, kH));
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + kW * kH;
  std::uint8_t* v = u + (kW / 2) * (kH / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Libyuv_ARGBToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_I420ToRgba_360p(benchmark::State& state) {
  const PackedI420 p{testing::noise(packed_i420_size(kOw, kOh), 3), kOw, kOh};
  // Four bytes per pixel, 921,600 in all, allocated before timing starts.
  std::vector<std::uint8_t> out(kOw * kOh * 4);
  for (auto _ : state) {
    i420_to_rgba_into(p.bytes, kOw, kOh, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_I420ToRgba_360p)->Unit(benchmark::kMicrosecond);

// ABGR in libyuv is R, G, B, A in memory, so this is the counterpart of i420_to_rgba_into.
void BM_Libyuv_I420ToABGR_360p(benchmark::State& state) {
  const PackedI420 p{testing::noise(packed_i420_size(kOw, kOh), 3), kOw, kOh};
  std::vector<std::uint8_t> out(kOw * kOh * 4);
  const std::uint8_t* y = p.bytes.data();
  const std::uint8_t* u = y + kOw * kOh;
  const std::uint8_t* v = u + (kOw / 2) * (kOh / 2);
  for (auto _ : state) {
    libyuv::I420ToABGR(y, kOw, u, kOw / 2, v, kOw / 2, out.data(), kOw * 4, kOw, kOh);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Libyuv_I420ToABGR_360p)->Unit(benchmark::kMicrosecond);

// Five 720p NV12 camera sources at 30 fps, one 640x360 I420 subscriber each:
// one iteration is one second of hub time (150 packets).
void BM_HubFiveSourcesAt30fps(benchmark::State& state) {
  // The clock moves by hand, so the hub's frame pacing does not depend on how fast the benchmark
  // runs.
  auto clock = std::make_shared<testing::ManualClock>();
  FrameHub hub(clock);
  std::vector<FrameRole> roles;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    roles.push_back(FrameRole{FrameKind::Camera, "peer-" + std::to_string(i)});
    // ids and roles grow together; index i means the same source in both.
    ids.push_back(hub.subscribe(testing::request("main", roles.back(), kOw, kOh, 30)).value());
  }
  // NV12 takes 1.5 bytes per pixel, 1,382,400 here: a full Y plane and one interleaved half-height
  // chroma plane.
  const auto nv12 = testing::noise(1280 * 720 * 3 / 2, 4);
  std::int64_t packets = 0;
  for (auto _ : state) {
    for (int tick = 0; tick < 30; ++tick) {
      // 34 ms is just over the 33.3 ms frame interval of 30 fps, so rounding cannot put a tick too
      // early. Thirty ticks advance the clock by 1020 ms.
      clock->advance_ms(34);
      for (int i = 0; i < 5; ++i) {
        // Building the camera picture is not the hub's work, so it stays outside the measured
        // time; publish and pull are inside.
        state.PauseTiming();
        auto img = FrameImage::make(1280, 720, PixelLayout::Nv12, 1280, clock->now(), nv12).value();
        state.ResumeTiming();
        hub.publish(roles[i], std::move(img));
        auto r = hub.pull(ids[i], PacketFormat::I420);
        // A pull may succeed without delivering a packet, so the kind is checked; 30 ticks of 5
        // sources give at most 150 per iteration.
        if (r && r->kind == PullKind::Packet) ++packets;
      }
    }
  }
  // kIsRate divides the total by the measured time, so the figure is packets per second of
  // benchmark time, not of the manual clock.
  state.counters["packets_per_s"] =
      benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HubFiveSourcesAt30fps)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
