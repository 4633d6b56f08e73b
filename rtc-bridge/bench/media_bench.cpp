// 1080p pixel conversion and scaling through the bridge beside libyuv called
// directly, and frames per second and CPU of one 720p VP8 call loop.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <sys/resource.h>

#include <vector>

#include "harness.hpp"
#include "media/video_feed.hpp"
#include "media_harness.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtc_bridge/video_frame.hpp"

namespace rtc_bridge::bench {
namespace {

// Both dimensions are even, so each I420 chroma plane is exactly 960 x 540 and kW / 2 and kW * kH
// / 4 lose nothing to rounding.
constexpr int kW = 1920, kH = 1080;

void BM_ArgbToI420Bridge(benchmark::State& state) {
  std::vector<std::uint8_t> argb(kW * kH * 4, 0x80);
  // The output is allocated once, outside the loop, so the timing covers the conversion alone, as
  // in the direct libyuv variant.
  auto out = new_i420_buffer(kW, kH, kW, kW / 2, kW / 2);
  for (auto _ : state) {
    auto r = argb_to_i420(argb.data(), kW * 4, out->data_y(), out->stride_y(), out->data_u(), out->stride_u(),
                          out->data_v(), out->stride_v(), kW, kH);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ArgbToI420Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> argb(kW * kH * 4, 0x80);
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        libyuv::ARGBToI420(argb.data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH));
}

void BM_ScaleTo720Bridge(benchmark::State& state) {
  auto in = new_black_i420_buffer(kW, kH, kW, kW / 2, kW / 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(impl::crop_and_scale(in->data(), {kW, kH, 0, 0, 1280, 720}));
}

void BM_ScaleTo720Libyuv(benchmark::State& state) {
  auto in = new_black_i420_buffer(kW, kH, kW, kW / 2, kW / 2);
  for (auto _ : state) {
    // The output planes are allocated and zeroed inside the timed loop: 921,600 + 2 x 230,400 =
    // 1,382,400 bytes per iteration are part of the figure.
    std::vector<std::uint8_t> y(1280 * 720), u(640 * 360), v(640 * 360);
    libyuv::I420Scale(in->data_y(), kW, in->data_u(), kW / 2, in->data_v(), kW / 2, kW, kH, y.data(), 1280, u.data(),
                      640, v.data(), 640, 1280, 720, libyuv::kFilterBox);
    benchmark::DoNotOptimize(y.data());
  }
}

// User plus system time of the whole process, so a difference of two readings covers both peers,
// the producer and the library threads. 2.3 s user and 0.4 s system give 2.7.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One peer sends a 720p pattern at 30 fps, the other decodes it; counts what arrives.
void BM_Vp8Call720p(benchmark::State& state) {
  test::LoopbackPair pair;
  auto source = new_video_track_source(1280, 720, false);
  // The track is added before negotiation so that the first description carries it; if adding
  // fails, negotiate() is not called.
  if (!pair.a->add_track(pair.factory->create_video_track("cam", source), {"qev"}).ok() || !pair.negotiate())
    return state.SkipWithError("call did not start");
  auto received = std::make_shared<test::ReceivedVideo>();
  auto sink = new_native_video_sink(std::make_unique<test::VideoCounter>(received));
  auto remote = std::static_pointer_cast<VideoTrack>(pair.b->transceivers()[0]->receiver()->track());
  // The sink is attached before the producer starts, so the count covers the stream from its
  // beginning.
  remote->add_sink(sink);
  pair.wait_connected();
  test::PatternProducer producer(source, 1280, 720, 30);
  producer.start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first keyframe
  for (auto _ : state) {
    int before = 0;
    {
      // The lock is held just for the copy; holding it through the sleep would block whoever
      // updates the count.
      std::lock_guard lock(received->mu);
      before = received->frames;
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A sleep can overrun, so the rates divide by the measured time: 93 frames in 3.1 s are 30
    // fps, not 31.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int after = 0;
    {
      std::lock_guard lock(received->mu);
      after = received->frames;
    }
    // UseManualTime() takes the iteration's time from this call.
    state.SetIterationTime(wall);
    state.counters["fps"] = (after - before) / wall;
    // 100 means one core fully busy: 1.5 CPU seconds in 3 s give 50, and several busy threads can
    // exceed 100.
    state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu0) / wall;
  }
  producer.stop();
  remote->remove_sink(sink);
}

BENCHMARK(BM_ArgbToI420Bridge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgbToI420Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleTo720Bridge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleTo720Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp8Call720p)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace rtc_bridge::bench

BENCHMARK_MAIN();
