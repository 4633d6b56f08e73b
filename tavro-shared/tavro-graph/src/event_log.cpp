/*
 * Appends rows to the event_log table of the core store. append_event supplies the current time,
 * and append_event_at inserts the row through the store's write call and returns its row id.
 */
#include "tavro/graph/core_store.hpp"

namespace tavro::graph {
using support::err;

GraphResult<std::int64_t> CoreStore::append_event(std::string_view type, const Urn& urn,
                                                  std::string_view payload_json, SuiteApp app) {
  return append_event_at(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      type, urn, payload_json, app);
}

GraphResult<std::int64_t> CoreStore::append_event_at(Instant now, std::string_view type,
                                                     const Urn& urn, std::string_view payload_json,
                                                     SuiteApp app) {
  // Made before the write, so formatting does not lengthen it, and kept in locals because the
  // views bound below point into them. The time is that of the call, so a row that waited for the
  // lock can carry an earlier ts than the row before it.
  const std::string ts = format_timestamp(now);
  const std::string urn_text = urn.text();
  return write(kCoreWriteWait, [&](Connection& c) -> GraphResult<std::int64_t> {
    auto stmt = c.prepare(
        "INSERT INTO event_log (type, urn, payloadJSON, app, ts) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return err(std::move(stmt).error());
    for (auto [index, value] :
         {std::pair{1, type}, std::pair{2, std::string_view(urn_text)}, std::pair{3, payload_json},
          std::pair{4, text(app)}, std::pair{5, std::string_view(ts)}}) {
      if (auto bound = stmt->bind(index, value); !bound) return err(std::move(bound).error());
    }
    auto done = stmt->step();
    if (!done) return err(std::move(done).error());
    return c.last_insert_rowid();
  });
}

}  // namespace tavro::graph
