// Single-row write transactions per second: through the writer lock and the
// write frame, beside plain SQLite WAL inserts with the same pragmas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavro/graph/core_store.hpp"

namespace tg = tavro::graph;
using namespace std::chrono_literals;

namespace {

// mkdtemp overwrites the X characters in place, so afterwards pattern holds the path of a new,
// unique folder. Without one there is nothing to measure, hence the abort.
std::filesystem::path fresh_folder(const char* name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_CoreStoreWrite(benchmark::State& state) {
  const auto folder = fresh_folder("tavro-bench-store");
  // Opened before the timed loop, so the cost of setting up the store stays out of the rate.
  auto store = tg::CoreStore::open(tg::Container{folder});
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    // Each iteration is one write call with one inserted row, so iterations per second equal
    // transactions per second. An error from prepare or step is handed back through the result and
    // reported below.
    auto r = store->write(10s, [](tg::Connection& c) -> tg::GraphResult<void> {
      auto ins = c.prepare_persistent(
          "INSERT INTO event_log (type, urn, payloadJSON, app, ts) "
          "VALUES ('bench', 'tavro:qev/call/x', '{}', 'qev', '2026-01-01 00:00:00.000')");
      if (!ins) return tavro::support::err(ins.error());
      auto s = ins->step();
      if (!s) return tavro::support::err(s.error());
      return tavro::support::Ok{};
    });
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.counters["tx/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(folder);
}

// The baseline: the same row inserted through the SQLite C API, without the store's layers.
void BM_PlainSqliteWal(benchmark::State& state) {
  const auto folder = fresh_folder("tavro-bench-plain");
  sqlite3* db = nullptr;
  sqlite3_open((folder / "plain.sqlite").c_str(), &db);
  // In WAL mode, synchronous = NORMAL does not sync the log on each commit, which strongly affects
  // the rate; both sides must use the same setting to be comparable.
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"
               "CREATE TABLE event_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, "
               "urn TEXT NOT NULL,"
               " payloadJSON TEXT NOT NULL DEFAULT '{}', app TEXT NOT NULL, ts DATETIME NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // Compiled once outside the loop, so the baseline times only execution and the transaction
  // around it.
  sqlite3_prepare_v2(db,
                     "INSERT INTO event_log (type, urn, payloadJSON, app, ts) "
                     "VALUES ('bench', 'tavro:qev/call/x', '{}', 'qev', '2026-01-01 00:00:00.000')",
                     -1, &ins, nullptr);
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_step(ins);
    // Reset before COMMIT, so the statement is no longer active when the transaction ends and can
    // run again.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.counters["tx/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // sqlite3_close refuses while a prepared statement exists, so finalize comes first.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
}

}  // namespace

// Wall time is used because waiting for locks and disk hardly shows in CPU time; it is also the
// base of the tx/s counter.
BENCHMARK(BM_CoreStoreWrite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainSqliteWal)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
