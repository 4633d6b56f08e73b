// The CPU the send-side estimator adds to a connection: one second of
// transport-wide feedback of a 1.5 Mbit/s call (video and audio, about 200
// packets in 20 reports of 50 ms), with the encoders' split after each report.
#include <benchmark/benchmark.h>

#include <vector>

#include "bwe/bandwidth_estimator.hpp"
#include "bwe/send_rates.hpp"

namespace {

using namespace rtc_bridge::bwe;

void EstimatorSecondOfFeedback(benchmark::State& state) {
  BandwidthEstimator estimator({300'000, 30'000, 2'500'000});
  const EncoderShare encoders[] = {{true, 32'000}, {false, 1'500'000}};
  Micros now = 0, sent = 0;
  std::vector<PacketResult> report;
  for (auto _ : state) {
    for (int r = 0; r < 20; ++r) {
      report.clear();
      for (int i = 0; i < 10; ++i, sent += 5 * kMs) report.push_back({sent, sent + 40 * kMs, 1100, {}});
      now += 50 * kMs;
      estimator.on_feedback(now, report);
      benchmark::DoNotOptimize(split_target(estimator.target_bps(now), encoders));
    }
  }
}
BENCHMARK(EstimatorSecondOfFeedback);

}  // namespace
BENCHMARK_MAIN();
