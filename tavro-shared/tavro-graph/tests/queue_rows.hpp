/*
 * Writes action registry and queue rows with plain SQL and reads a row's outcome back, so tests
 * can set up states and column types that the queue's own interface might not produce. A test
 * registers an action, inserts rows for it, lets the code under test run and then asks for the
 * outcome by id. The helpers report failure as false or an empty optional and leave the assertion
 * to the test.
 */
#pragma once
// Rows of the action registry and queue as another application writes them,
// and reading them back, for the queue and worker tests.
#include <optional>
#include <string>
#include <variant>

#include "tavro/graph/core_store.hpp"
#include "tavro/graph/timestamp.hpp"

namespace tavro::graph::test {

// The parts are simply added up, so values past their range carry over: at_time(24, 0, 0) is
// midnight of 2 March.
inline Instant at_time(int h, int m, int s, int ms = 0) {
  using namespace std::chrono;
  return Instant(sys_days(2026y / March / 1) + hours(h) + minutes(m) + seconds(s) +
                 milliseconds(ms));
}

// Binds the value with the type it holds, so one column can receive a time as text, integer or
// real number. Whatever is none of these becomes NULL.
inline bool bind_value(Statement& s, int index, const StoredValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return s.bind(index, *i).ok();
  if (const auto* d = std::get_if<double>(&v)) return s.bind(index, *d).ok();
  if (const auto* t = std::get_if<std::string>(&v)) return s.bind(index, *t).ok();
  return s.bind_null(index).ok();
}

inline bool register_action(CoreStore& store, const std::string& action_id, SuiteApp app) {
  auto conn = store.connection();
  if (!conn) return false;
  auto s = (*conn)->prepare(
      "INSERT OR REPLACE INTO action_registry (actionId, app, title, paramSchemaJSON, "
      "dispatchJSON, updatedAt) VALUES (?1, ?2, 't', '{}', '{}', '2026-01-01 00:00:00.000')");
  return s && s->bind(1, action_id) && s->bind(2, text(app)) && s->step().ok();
}

// Tests fill this by position, as in {id, action, state, created}, so the order of the members
// must stay. The id and both times are StoredValue so that a row can carry them in an unusual
// type.
struct Row {
  StoredValue id;
  std::string action_id;
  std::string state = "pending";
  StoredValue created_at;
  StoredValue updated_at = std::string("2026-01-01 00:00:00.000");
  std::string params = "{}";
};

inline bool insert_row(CoreStore& store, const Row& r) {
  auto conn = store.connection();
  if (!conn) return false;
  auto s = (*conn)->prepare(
      "INSERT INTO action_queue (id, actionId, paramsJSON, state, createdAt, updatedAt) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return s && bind_value(*s, 1, r.id) && s->bind(2, r.action_id) && s->bind(3, r.params) &&
         s->bind(4, r.state) && bind_value(*s, 5, r.created_at) &&
         bind_value(*s, 6, r.updated_at) && s->step().ok();
}

struct Outcome {
  std::string state;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> updated_at;
};

// The row's state, result, error and updatedAt; none when it is gone.
inline std::optional<Outcome> outcome_of(CoreStore& store, const std::string& id) {
  auto conn = store.connection();
  if (!conn) return std::nullopt;
  auto s = (*conn)->prepare(
      "SELECT state, resultJSON, errorText, updatedAt FROM action_queue WHERE id = ?1");
  // The step gives true only when there is a row, so a missing id and a failed query both end
  // here.
  if (!s || !s->bind(1, id) || !s->step().value_or(false)) return std::nullopt;
  return Outcome{s->column_text(0).value_or(""), s->column_text(1), s->column_text(2),
                 s->column_text(3)};
}

}  // namespace tavro::graph::test
