// Join-to-connected of a call: N sessions start in a fresh room of the
// loopback signaling server over the real media stack, and the time runs
// until every session sees every other one connected (link up, description
// verified, control channel open). The baseline is a bare webrtcbin pair from
// new elements to an open data channel. Teardown is outside both times. The
// join also reports the process's CPU time it took.
// A camera call runs the same sessions with a camera each (flat grey frames,
// or a moving, detailed picture) and reports the frames a second that reach
// every link's remote sink, the bitrate and estimate per link and the CPU per
// person; a bare webrtcbin pair sending the moving picture at a camera link's
// size and rate is its reference. An audio call runs the sessions without
// cameras and reports the CPU per person.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "bench/call_fixture.hpp"
#include "bench/raw_pair.hpp"
#include "qev/core/invite.hpp"

namespace qev::engine::bench {
namespace {

// Loading the media plugins is not part of a join: a first call does it.
bool warm_up(Call& call) {
  if (!call.ready()) return false;
  auto warm = call.join(2);
  all_connected(warm);
  call.leave(warm);
  return true;
}

void BM_JoinToConnected(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!warm_up(call)) return state.SkipWithError("the signaling server did not start");
  call.make_pools(n);
  // The last party to reach each phase, from the start, summed over the rounds.
  std::array<double, 4> phase_ms{};
  // The process's CPU time while joining: every session's connections are
  // made in this one process, so a bigger call is also more work for it.
  double cpu_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_before = process_cpu_seconds();
    auto parties = call.join(n);
    const bool ok = parties.size() == n && all_connected(parties);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ms += (process_cpu_seconds() - cpu_before) * 1000;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      Clock::time_point last = start;
      for (auto& p : parties) last = std::max(last, p.phases[i].value_or(start));
      phase_ms[i] += std::chrono::duration<double, std::milli>(last - start).count();
    }
    call.leave(parties);
    if (!ok) return state.SkipWithError("the call did not connect fully");
  }
  const char* names[4] = {"listed_ms", "verified_ms", "link_up_ms", "control_open_ms"};
  const double rounds = double(std::max<std::int64_t>(1, state.iterations()));
  for (std::size_t i = 0; i < 4; ++i) state.counters[names[i]] = phase_ms[i] / rounds;
  state.counters["cpu_ms"] = cpu_ms / rounds;
}

// One person joining a call of N - 1 who are connected already, as a user
// joins: from the newcomer's start until everyone has everyone connected.
void BM_JoinACall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!warm_up(call)) return state.SkipWithError("the signaling server did not start");
  call.make_pools(n);
  double cpu_ms = 0;
  for (auto _ : state) {
    const auto secret = core::InviteCode::generate();
    if (!secret) return state.SkipWithError("no room code");
    auto parties = call.join_room(secret->str(), 0, n - 1);
    if (parties.size() != n - 1 || !all_connected(parties)) {
      call.leave(parties);
      return state.SkipWithError("the call before the newcomer did not connect");
    }
    const auto start = Clock::now();
    const double cpu_before = process_cpu_seconds();
    for (auto& p : call.join_room(secret->str(), n - 1, 1)) parties.push_back(std::move(p));
    const bool ok = parties.size() == n && all_connected(parties);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ms += (process_cpu_seconds() - cpu_before) * 1000;
    call.leave(parties);
    if (!ok) return state.SkipWithError("the newcomer did not connect fully");
  }
  state.counters["cpu_ms"] = cpu_ms / double(std::max<std::int64_t>(1, state.iterations()));
}

// N sessions each with a camera at F frames a second for 6 s; the last 5 s
// count. Flat grey 640x480 frames (a 20 fps camera is the reference: nothing
// to thin), or a moving, detailed 1280x720 picture, which the links send at
// a third of the size, up to 120 kbit/s and 20 frames a second; the bare
// webrtcbin pair below sends that size and rate.
void BM_CameraCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto fps = static_cast<int>(state.range(1));
  const bool moving = state.range(2) != 0;
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  for (auto _ : state) {
    const auto f = camera_call(call, n, fps, moving, moving ? 1280 : 640, moving ? 720 : 480, 5);
    if (!f) return state.SkipWithError("the call did not connect fully");
    state.counters["links"] = double(f->links);
    state.counters["fps_per_link_mean"] = f->fps_mean;
    state.counters["fps_per_link_min"] = f->fps_min;
    state.counters["kbps_per_link_mean"] = f->kbps_mean;
    state.counters["kbps_per_link_min"] = f->kbps_min;
    state.counters["estimate_kbps_mean"] = f->estimate_kbps_mean;
    state.counters["cpu_percent_per_person"] = f->cpu_percent_per_person;
    state.counters["cpu_percent_of_a_core"] = f->cpu_percent_per_person * double(n);
    state.counters["switches_per_frame"] = f->switches_per_frame;
    state.counters["width"] = f->width;
    state.counters["height"] = f->height;
    state.SetIterationTime(5);
  }
}

// N sessions without cameras (camera off, microphone on) for 10 s: the CPU per person.
void BM_AudioCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  for (auto _ : state) {
    const auto cpu = audio_call_cpu(call, n, 10);
    if (!cpu) return state.SkipWithError("the call did not connect fully");
    state.counters["cpu_percent_per_person"] = *cpu;
    state.counters["cpu_percent_of_a_core"] = *cpu * double(n);
    state.SetIterationTime(10);
  }
}

// The moving picture at the size, frame rate and bitrate a camera link sends.
void BM_RawPairVideo(benchmark::State& state) {
  for (auto _ : state) {
    rtc_bridge::bench::RawPair pair(rtc_bridge::bench::RawVideo{426, 240, 20, 120'000});
    if (!pair.connect()) return state.SkipWithError("the raw pair did not connect");
    const auto f = pair.send_video(std::chrono::seconds(1), std::chrono::seconds(5));
    state.counters["fps"] = f.frames_per_second;
    state.counters["kbps"] = f.bits_per_second / 1000;
    state.SetIterationTime(5);
  }
}

void BM_ConnectRawPair(benchmark::State& state) {
  rtc_bridge::bench::RawPair().connect();  // loads the plugins
  for (auto _ : state) {
    const auto start = Clock::now();
    auto pair = std::make_unique<rtc_bridge::bench::RawPair>();
    const bool ok = pair->connect();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    pair.reset();
    if (!ok) return state.SkipWithError("the raw pair did not connect");
  }
}

BENCHMARK(BM_ConnectRawPair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_RawPairVideo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// Ten rounds each: now and then one round of five takes three to four times
// the others, and with three rounds that one set the mean.
BENCHMARK(BM_JoinToConnected)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_JoinACall)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_AudioCall)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_CameraCall)
    ->Args({2, 20, 0})
    ->Args({2, 30, 0})
    ->Args({5, 30, 0})
    ->Args({2, 20, 1})
    ->Args({5, 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace qev::engine::bench

BENCHMARK_MAIN();
