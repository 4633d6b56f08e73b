// Receiving many files of one name into one folder: each one finds its free
// numbered name among those already there.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "qev/crypto/hash.hpp"
#include "qev/files/part_file.hpp"

namespace {

namespace fs = std::filesystem;

// Does nothing and reports success, so the measured time holds no work for marking files as
// downloaded.
class NoMarks final : public qev::files::FileMarks {
 public:
  tavro::support::Result<void, qev::files::IoError> mark_downloaded(const fs::path&) override {
    return tavro::support::Ok{};
  }
};

// state.range(0) files named "a.txt", received one after the other.
void BM_ReceiveFilesOfOneName(benchmark::State& state) {
  const auto files = static_cast<std::uint32_t>(state.range(0));
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path dir =
      fs::temp_directory_path() / ("qev-files-bench-" + std::to_string(::getpid()));
  const std::string data = "x";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  const auto digest = qev::crypto::sha256(bytes);
  NoMarks marks;
  for (auto _ : state) {
    // Emptying the folder is not timed, and it makes the numbering start again from the plain
    // name.
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < files; ++i) {
      qev::files::Tid tid{};
      // Spreads the index over the first four bytes, lowest first, so each file has its own
      // transfer id: 258 gives 2, 1, 0, 0.
      for (std::size_t b = 0; b < 4; ++b) tid[b] = static_cast<std::uint8_t>(i >> (8 * b));
      auto part = qev::files::PartFile::create(dir, tid, bytes.size());
      if (!part.ok() || !part->write(bytes).ok()) state.SkipWithError("staging failed");
      auto done = std::move(*part).finish(digest, {"a.txt", false, false}, marks);
      if (!done.ok()) state.SkipWithError("finishing failed");
    }
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * files);
}
// One pass per size; comparing the two shows how the cost per file grows with the names already
// taken.
BENCHMARK(BM_ReceiveFilesOfOneName)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
