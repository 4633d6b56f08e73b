// Resampling throughput in input samples per second on one core.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tavro/audio_resample/resampler.hpp"

namespace {

void BM_Stream48kTo16k(benchmark::State& state) {
  std::vector<float> block(480);  // 10 ms at 48 kHz, the size a capture delivers
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.05 * double(i)));
  // One resampler serves every iteration, so history and counters carry over as in a live stream.
  // The time covers appending, filtering and trimming, but not tabulating the kernel.
  tavro::audio_resample::Resampler r(48000, 16000);
  for (auto _ : state) benchmark::DoNotOptimize(r.process(block));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Stream48kTo16k);

void BM_Buffer48kTo16k(benchmark::State& state) {
  std::vector<float> buffer(48000);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(std::sin(0.05 * double(i)));
  // Each iteration has resample_buffer construct its own resampler, so building the kernel table
  // and the final flush are timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(tavro::audio_resample::resample_buffer(buffer, 48000, 16000));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_Buffer48kTo16k);

}  // namespace

BENCHMARK_MAIN();
