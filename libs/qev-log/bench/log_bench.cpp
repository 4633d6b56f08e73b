// Events per second: enabled info events through the JSON-lines file writer,
// and disabled debug events (filter check only).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "qev/log/files.hpp"
#include "qev/log/filter.hpp"

namespace {

// The static's initializer runs once per process, however often the benchmarks are entered. Each
// benchmark calls this itself, so either can be run alone.
void install_once() {
  static const bool done = [] {
    // The process id keeps the folders of parallel runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("qev-log-bench-" + std::to_string(::getpid()));
    // The info filter lets QEV_INFO through to the file and drops QEV_DEBUG, which is the
    // difference the two benchmarks measure.
    qev::log::set_global_subscriber(std::make_unique<qev::log::JsonLinesLayer>(dir), qev::log::Filter::info());
    return true;
  }();
  (void)done;
}

void BM_EnabledInfoToFile(benchmark::State& state) {
  install_once();
  std::uint64_t n = 0;
  for (auto _ : state) {
    QEV_INFO("qev_engine::peers").u64("attempt", ++n).text("state", "connected").msg("peer {} up", n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledInfoToFile);

void BM_DisabledDebug(benchmark::State& state) {
  install_once();
  std::uint64_t n = 0;
  for (auto _ : state) {
    QEV_DEBUG("qev_engine::peers").u64("attempt", ++n).text("state", "connected").msg("peer {} up", n);
    // Makes the compiler treat memory as changed, so it cannot carry work across iterations.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebug);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Builds the same path as install_once; remove_all does nothing if no benchmark created the
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("qev-log-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return 0;
}
