// Real-time factor of the background-voice gate: 10 s of 48 kHz mono audio
// in 10 ms blocks (speech, a quieter background voice and pauses).
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "qev/core/voice_gate.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kSeconds = 10;

std::vector<float> ten_seconds() {
  std::vector<float> audio(kRate * kSeconds);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int phase = static_cast<int>(t * 2) % 4;  // speech, background, pause, speech
    const double amp = phase == 1 ? 700.0 : phase == 2 ? 30.0 : 6000.0;
    audio[i] = static_cast<float>(amp * std::sin(2 * M_PI * 220.0 * t) *
                                  (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
  }
  return audio;
}

void BM_VoiceGate10s48kHz(benchmark::State& state) {
  const std::vector<float> source = ten_seconds();
  std::vector<float> audio = source;
  qev::core::VoiceGate::set_enabled(true);
  for (auto _ : state) {
    state.PauseTiming();
    audio = source;
    qev::core::VoiceGate::reset();
    state.ResumeTiming();
    for (std::size_t off = 0; off < audio.size(); off += kBlock)
      qev::core::voice_gate_capture_hook(audio.data() + off, kBlock, kRate);
    benchmark::DoNotOptimize(audio.data());
  }
  // Seconds of audio processed per second of processing.
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceGate10s48kHz)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
