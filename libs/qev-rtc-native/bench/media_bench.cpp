// Frames per second and CPU of one 720p send-and-receive loop through the
// backend: a camera source on one peer, a remote video tap on the other (the
// bridge's own benchmark runs the same loop on the bridge alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "loopback.hpp"
#include "media_feed.hpp"

namespace qev::rtc::native::bench {
namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Backend720pCall(benchmark::State& state) {
  test::Loopback pair;
  auto a_slots = pair.a->add_media_tracks();
  auto b_slots = pair.b->add_media_tracks();
  auto camera = pair.factory->create_camera_source("cam", 1280, 720);
  if (!a_slots || !b_slots || !camera || !pair.a->attach_track((*a_slots)[1], camera->track))
    return state.SkipWithError("tracks");
  auto frames = std::make_shared<test::FrameCollector>();
  if (!pair.b->set_remote_video_sink((*b_slots)[1], frames) || !pair.negotiate() || !pair.wait_connected())
    return state.SkipWithError("call did not start");
  test::Paced producer;
  test::push_pattern(producer, camera->source, 1280, 720, 30);
  std::this_thread::sleep_for(1s);  // past the first keyframe
  for (auto _ : state) {
    const int before = frames->count();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["fps"] = (frames->count() - before) / wall;
    state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu0) / wall;
  }
  producer.stop();
}

BENCHMARK(BM_Backend720pCall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace qev::rtc::native::bench

BENCHMARK_MAIN();
