// The background effect's cost: one network evaluation, and the whole effect
// on a 720p frame (the network runs on every second frame).
#include <benchmark/benchmark.h>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"
#include "effect/frames.hpp"

namespace qev::media::impl {
namespace {

std::unique_ptr<SegmentationModel> shipped(benchmark::State& state) {
  auto r = load_model(embedded_segmentation_model());
  if (!r) state.SkipWithError("no segmentation model built in (run scripts/setup)");
  return r ? std::move(r).value() : nullptr;
}

void BM_Evaluate(benchmark::State& state) {
  auto m = shipped(state);
  if (!m) return;
  for (auto _ : state) {
    evaluate(*m);
    benchmark::DoNotOptimize(m->slots[m->output_tensor].data());
  }
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);

void BM_Effect720p(benchmark::State& state) {
  auto m = shipped(state);
  if (!m) return;
  const auto frame = test::uniform_i420(1280, 720, 120, 110, 140);
  const auto style = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(compose_frame(*m, frame, style));
}
BENCHMARK(BM_Effect720p)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qev::media::impl
BENCHMARK_MAIN();
