// The JSON reply of one 640 x 480 preview picture against a plain copy of
// the same pixels.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qev/app/ovidra/preview.hpp"

namespace {

std::vector<std::uint8_t> pixels() {
  std::vector<std::uint8_t> rgba(640u * 480 * 4);
  // 31 is odd, so each run of 256 bytes takes every value from 0 to 255 once (7, 38, 69, ...),
  // giving the JSON numbers a fixed mix of one, two and three digits.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return rgba;
}

void BM_PreviewReplyJson640x480(benchmark::State& state) {
  // Built once outside the loop, so only the serialization is timed.
  qev::forms::OvidraPreviewStatus reply{qev::forms::PreviewFrame{1, 640, 480, pixels()}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = qev::forms::to_json(reply);
    // A failed serialization counts as 0 bytes; the last iteration's size is the one reported.
    bytes = json ? json->size() : 0;
    benchmark::DoNotOptimize(json);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PreviewReplyJson640x480)->Unit(benchmark::kMillisecond);

void BM_PreviewPixelsMemcpy640x480(benchmark::State& state) {
  const auto from = pixels();
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    // The escaped pointer and the clobber together make the copied bytes count as read; without
    // them the compiler could drop the memcpy.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(from.size());
}
BENCHMARK(BM_PreviewPixelsMemcpy640x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
