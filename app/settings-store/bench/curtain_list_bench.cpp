// Long curtain lists: a 100,000-entry list that the settings window saves is
// refused, and a settings.json of 13,000 entries (under the file's limit)
// opens; both on the thread that runs the settings commands.
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "qev/app/settings_store/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qev::app::settings_store::Store;

json curtain_list(int count) {
  json custom = json::array();
  for (int i = 0; i < count; ++i)
    custom.push_back({{"os", "linux"}, {"id", "org.example.App" + std::to_string(i)}});
  return custom;
}

fs::path folder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_SaveCurtainListOf100000(benchmark::State& state) {
  const fs::path dir = folder("qev-curtain-save-bench");
  Store store = Store::open(dir, dir).value();
  // As the command's argument arrives: text, read into JSON first.
  const std::string text = json{{"curtain", {{"custom", curtain_list(100'000)}}}}.dump();
  state.counters["patch_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    auto saved = qev::app::settings_store::check_settings_patch(store, json::parse(text));
    if (saved.ok()) state.SkipWithError("a list too large for the file was saved");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveCurtainListOf100000)->Unit(benchmark::kMillisecond);

void BM_OpenSettingsWithCurtainListOf13000(benchmark::State& state) {
  const fs::path dir = folder("qev-curtain-open-bench");
  {
    std::ofstream out(dir / "settings.json");
    out << json{{"curtain", {{"custom", curtain_list(13'000)}}}}.dump(2);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "settings.json"));
  for (auto _ : state) {
    auto store = Store::open(dir, dir);
    if (!store.ok() || store.value().settings().curtain.custom.entries().size() != 13'000u)
      state.SkipWithError("the settings did not open with their list");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenSettingsWithCurtainListOf13000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
