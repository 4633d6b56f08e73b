/*
 * Runs small queries on an open store and lists folders, for tests that check what a write left
 * behind. The reading helpers fold errors into their result, as -1 or a shorter list, so a
 * comparison with the expected value fails without extra checks. The one that writes hands its
 * error on, because tests use it as the work inside a store write, where an error has to reach the
 * caller.
 */
#pragma once
// Small queries the store tests share.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/graph/core_store.hpp"
#include "tavro/graph/db.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph::test {

inline std::int64_t count_rows(Connection& c, Sql query) {
  auto stmt = c.prepare(query);
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0);
}

// Rows of the event log, -1 when the store has no connection.
inline std::int64_t count_events(CoreStore& store) {
  auto conn = store.connection();
  return conn ? count_rows(**conn, "SELECT count(*) FROM event_log") : -1;
}

// An error ends the loop just like the last row does, so it shows as missing identifiers.
inline std::vector<std::string> applied(Connection& c) {
  std::vector<std::string> out;
  auto stmt = c.prepare("SELECT identifier FROM grdb_migrations ORDER BY identifier");
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
  return out;
}

inline std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

inline GraphResult<void> insert_event(Connection& c, std::string_view type) {
  auto ins = c.prepare(
      "INSERT INTO event_log (type, urn, payloadJSON, app, ts) "
      "VALUES (?1, 'tavro:qev/call/x', '{}', 'qev', '2026-01-01 00:00:00.000')");
  if (!ins) return support::err(ins.error());
  if (auto b = ins->bind(1, type); !b) return b;
  auto s = ins->step();
  if (!s) return support::err(s.error());
  return support::Ok{};
}

}  // namespace tavro::graph::test
