#include "tavro/graph/action_queue.hpp"

#include <initializer_list>
#include <utility>

#include "tavro/graph/timestamp.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph {
using support::err;
using support::Ok;

namespace {

// Binds the texts as ?1, ?2, ... in order.
GraphResult<void> bind_texts(Statement& stmt, std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view t : texts) {
    if (auto b = stmt.bind(index++, t); !b) return b;
  }
  return Ok{};
}

GraphResult<void> step_done(Statement& stmt) {
  auto s = stmt.step();
  if (!s) return err(std::move(s).error());
  return Ok{};
}

GraphResult<std::string> required_text(const Statement& row, std::string_view name) {
  const auto column = row.column_index(name);
  if (!column) return err(column_error("no column named " + std::string(name)));
  if (row.column_type(*column) != ColumnType::Text)
    return err(column_error("column " + std::string(name) + " is not text"));
  auto text = row.column_text(*column).value_or(std::string());
  if (!support::is_valid_utf8(text))
    return err(column_error("column " + std::string(name) + " is not valid UTF-8"));
  return text;
}

GraphResult<std::optional<std::string>> optional_text(const Statement& row, std::string_view name) {
  const auto column = row.column_index(name);
  if (!column) return err(column_error("no column named " + std::string(name)));
  if (row.column_type(*column) == ColumnType::Null) return std::optional<std::string>();
  auto text = required_text(row, name);
  if (!text) return err(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

struct Aged {
  std::int64_t rowid;
  bool readable;
};

// The rows the select yields (rowid, time) whose time is before the cutoff or
// cannot be read. The select takes the app's text as ?1.
GraphResult<std::vector<Aged>> aged_rows(Connection& c, Sql select, SuiteApp app, Instant cutoff) {
  auto stmt = c.prepare(select);
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind(1, text(app)); !b) return err(std::move(b).error());
  std::vector<Aged> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) break;
    const auto when = parse_timestamp(stored_value(*stmt, 1));
    if (!when || *when < cutoff) out.push_back({stmt->column_int64(0), when.has_value()});
  }
  return out;
}

GraphResult<std::int64_t> fail_rows(Connection& c, const std::vector<Aged>& rows,
                                    std::string_view aged_text, std::string_view unreadable_text,
                                    const std::string& now) {
  if (rows.empty()) return std::int64_t{0};
  auto upd = c.prepare(
      "UPDATE action_queue SET state = 'failed', errorText = ?1, updatedAt = ?2 WHERE rowid = ?3");
  if (!upd) return err(std::move(upd).error());
  std::int64_t changed = 0;
  for (const Aged& r : rows) {
    if (auto b = bind_texts(*upd, {r.readable ? aged_text : unreadable_text, now}); !b)
      return err(std::move(b).error());
    if (auto b = upd->bind(3, r.rowid); !b) return err(std::move(b).error());
    if (auto s = step_done(*upd); !s) return err(std::move(s).error());
    changed += c.changes();
    if (auto reset = upd->reset(); !reset) return err(std::move(reset).error());
  }
  return changed;
}

struct AgedFailure {
  SuiteApp app;
  Instant cutoff;
  std::string now;
  std::string_view aged_text;
  std::string_view unreadable_text;
};

// Fails, in one transaction, the rows of the select that are older than the
// cutoff or whose time cannot be read.
GraphResult<std::int64_t> fail_aged(CoreStore& store, std::chrono::nanoseconds wait, Sql select,
                                    const AgedFailure& f) {
  return store.write(wait, [&](Connection& c) -> GraphResult<std::int64_t> {
    auto rows = aged_rows(c, select, f.app, f.cutoff);
    if (!rows) return err(std::move(rows).error());
    return fail_rows(c, *rows, f.aged_text, f.unreadable_text, f.now);
  });
}

GraphResult<void> set_outcome(CoreStore& store, std::chrono::nanoseconds wait, Sql update,
                              std::string_view id, std::string_view outcome, Instant now) {
  const std::string at = format_timestamp(now);
  return store.write(wait, [&](Connection& c) -> GraphResult<void> {
    auto stmt = c.prepare(update);
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = bind_texts(*stmt, {outcome, at, id}); !b) return b;
    return step_done(*stmt);
  });
}

}  // namespace

std::optional<ActionState> parse_action_state(std::string_view t) {
  if (t == "done") return ActionState::Done;
  if (t == "running") return ActionState::Running;
  if (t == "failed") return ActionState::Failed;
  if (t == "pending" || t == "pending-app" || t == "pending-confirm" || t == "confirming")
    return ActionState::Pending;
  return std::nullopt;
}

GraphResult<std::optional<QueuedAction>> QueuedAction::from_row(const Statement& row) {
  auto state_text = required_text(row, "state");
  if (!state_text) return err(std::move(state_text).error());
  const auto state = parse_action_state(*state_text);
  if (!state) return std::optional<QueuedAction>();
  QueuedAction a;
  a.state = *state;
  for (auto [name, field] : {std::pair{"id", &a.id}, std::pair{"actionId", &a.actionId},
                             std::pair{"paramsJSON", &a.paramsJSON}}) {
    auto t = required_text(row, name);
    if (!t) return err(std::move(t).error());
    *field = std::move(t).value();
  }
  for (auto [name, field] :
       {std::pair{"resultJSON", &a.resultJSON}, std::pair{"errorText", &a.errorText}}) {
    auto t = optional_text(row, name);
    if (!t) return err(std::move(t).error());
    *field = std::move(t).value();
  }
  for (auto [name, field] :
       {std::pair{"createdAt", &a.createdAt}, std::pair{"updatedAt", &a.updatedAt}}) {
    auto t = read_timestamp_column(row, name);
    if (!t) return err(std::move(t).error());
    *field = *t;
  }
  return std::optional<QueuedAction>(std::move(a));
}

GraphResult<void> ActionRegistry::register_actions(CoreStore& store, std::chrono::nanoseconds wait,
                                                   const std::vector<ActionRegistration>& rows) {
  return store.write(wait, [&](Connection& c) -> GraphResult<void> {
    auto stmt = c.prepare(
        "INSERT INTO action_registry (actionId, app, title, paramSchemaJSON, dispatchJSON, "
        "updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(actionId) DO UPDATE SET "
        "app = excluded.app, title = excluded.title, paramSchemaJSON = excluded.paramSchemaJSON, "
        "dispatchJSON = excluded.dispatchJSON, updatedAt = excluded.updatedAt");
    if (!stmt) return err(std::move(stmt).error());
    for (const ActionRegistration& r : rows) {
      const std::string at = format_timestamp(r.updatedAt);
      if (auto b = bind_texts(
              *stmt, {r.actionId, text(r.app), r.title, r.paramSchemaJSON, r.dispatchJSON, at});
          !b)
        return b;
      if (auto s = step_done(*stmt); !s) return s;
      if (auto reset = stmt->reset(); !reset) return reset;
    }
    return Ok{};
  });
}

GraphResult<std::optional<QueuedAction>> ActionQueue::claim_in(Connection& c, SuiteApp app,
                                                               Instant now) {
  const std::string at = format_timestamp(now);
  // Each round either claims a row, fails an unreadable one (which then no
  // longer matches) or ends, so the loop ends.
  for (;;) {
    auto select = c.prepare(
        "SELECT rowid AS queue_rowid, length(CAST(id AS BLOB)) + "
        "length(CAST(paramsJSON AS BLOB)) AS queue_bytes, * "
        "FROM action_queue WHERE state IN ('pending', ?2) "
        "AND actionId IN (SELECT actionId FROM action_registry WHERE app = ?1) "
        "ORDER BY createdAt ASC, rowid ASC LIMIT 1");
    if (!select) return err(std::move(select).error());
    if (auto b = bind_texts(*select, {text(app), "pending-app"}); !b)
      return err(std::move(b).error());
    auto row = select->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return std::optional<QueuedAction>();
    const std::int64_t rowid = select->column_int64(0);
    // The size is known from the record header; an oversized row is not read.
    const bool oversized = select->column_int64(1) > kMaxRequestBytes;
    auto action = oversized ? GraphResult<std::optional<QueuedAction>>(std::nullopt)
                            : QueuedAction::from_row(*select);
    select = Statement();
    if (oversized || !action) {
      auto failed = fail_rows(c, {{rowid, false}}, {},
                              oversized ? kOversizedRequestText : kUnreadableRequestText, at);
      if (!failed) return err(std::move(failed).error());
      continue;
    }
    if (!*action) return std::optional<QueuedAction>();

    auto upd = c.prepare(
        "UPDATE action_queue SET state = 'running', updatedAt = ?1 WHERE id = ?2 "
        "AND state IN ('pending', ?3)");
    if (!upd) return err(std::move(upd).error());
    if (auto b = bind_texts(*upd, {at, (*action)->id, "pending-app"}); !b)
      return err(std::move(b).error());
    if (auto s = step_done(*upd); !s) return err(std::move(s).error());
    if (c.changes() != 1) return std::optional<QueuedAction>();
    return action;
  }
}

GraphResult<std::optional<QueuedAction>> ActionQueue::claim_next(CoreStore& store,
                                                                 std::chrono::nanoseconds wait,
                                                                 SuiteApp app, Instant now) {
  return store.write(wait, [&](Connection& c) { return claim_in(c, app, now); });
}

GraphResult<std::int64_t> ActionQueue::fail_stale(CoreStore& store, std::chrono::nanoseconds wait,
                                                  std::string_view error_text, Instant now,
                                                  Instant cutoff, SuiteApp app) {
  return fail_aged(store, wait,
                   "SELECT rowid, updatedAt FROM action_queue WHERE state = 'running' "
                   "AND actionId IN (SELECT actionId FROM action_registry WHERE app = ?1)",
                   {app, cutoff, format_timestamp(now), error_text, error_text});
}

GraphResult<std::int64_t> ActionQueue::expire(CoreStore& store, std::chrono::nanoseconds wait,
                                              std::string_view error_text, Instant now,
                                              Instant cutoff, SuiteApp app) {
  return fail_aged(store, wait,
                   "SELECT rowid, createdAt FROM action_queue WHERE state IN ('pending', "
                   "'pending-app', 'pending-confirm', 'confirming') "
                   "AND actionId IN (SELECT actionId FROM action_registry WHERE app = ?1)",
                   {app, cutoff, format_timestamp(now), error_text, kUnreadableRequestText});
}

GraphResult<std::int64_t> ActionQueue::prune(CoreStore& store, std::chrono::nanoseconds wait,
                                             Instant cutoff, SuiteApp app) {
  return store.write(wait, [&](Connection& c) -> GraphResult<std::int64_t> {
    auto rows = aged_rows(c,
                          "SELECT rowid, updatedAt FROM action_queue WHERE state IN ('done', "
                          "'failed') "
                          "AND actionId IN (SELECT actionId FROM action_registry WHERE app = ?1)",
                          app, cutoff);
    if (!rows) return err(std::move(rows).error());
    auto del = c.prepare("DELETE FROM action_queue WHERE rowid = ?1");
    if (!del) return err(std::move(del).error());
    std::int64_t deleted = 0;
    for (const Aged& r : *rows) {
      if (auto b = del->bind(1, r.rowid); !b) return err(std::move(b).error());
      if (auto s = step_done(*del); !s) return err(std::move(s).error());
      deleted += c.changes();
      if (auto reset = del->reset(); !reset) return err(std::move(reset).error());
    }
    return deleted;
  });
}

GraphResult<void> ActionQueue::store_result(CoreStore& store, std::chrono::nanoseconds wait,
                                            std::string_view id, std::string_view result_json,
                                            Instant now) {
  return set_outcome(store, wait,
                     "UPDATE action_queue SET state = 'done', resultJSON = ?1, updatedAt = ?2 "
                     "WHERE id = ?3",
                     id, result_json, now);
}

GraphResult<void> ActionQueue::store_failure(CoreStore& store, std::chrono::nanoseconds wait,
                                             std::string_view id, std::string_view error_text,
                                             Instant now) {
  return set_outcome(store, wait,
                     "UPDATE action_queue SET state = 'failed', errorText = ?1, updatedAt = ?2 "
                     "WHERE id = ?3",
                     id, error_text, now);
}

}  // namespace tavro::graph
