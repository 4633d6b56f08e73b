/*
 * Opens the projection databases of four apps read-only and answers node queries across those that
 * opened. The reader keeps one connection per opened app, in the order of the loop in open, and
 * latest_nodes walks them in that order, so its result is grouped by app and sorted by stored
 * timestamp only within each group.
 */
#include "tavro/graph/graph_reader.hpp"

#include "tavro/graph/db.hpp"

namespace tavro::graph {
using support::err;

GraphReader GraphReader::open(const Container& container) {
  GraphReader reader;
  for (SuiteApp app : {SuiteApp::Gofa, SuiteApp::Skav, SuiteApp::Tirsk, SuiteApp::Qev}) {
    // An app whose database does not open is left out and its error dropped, so it is simply
    // absent from apps().
    if (auto conn = open_read_only(projection_db_path(container, app)))
      reader.entries_.emplace_back(app, std::move(*conn));
  }
  return reader;
}

std::vector<SuiteApp> GraphReader::apps() const {
  std::vector<SuiteApp> out;
  for (const auto& [app, conn] : entries_) out.push_back(app);
  return out;
}

GraphResult<std::vector<Node>> GraphReader::latest_nodes(std::string_view type,
                                                         std::optional<SuiteApp> app,
                                                         std::uint32_t limit) {
  std::vector<Node> out;
  for (auto& [entry_app, conn] : entries_) {
    if (app && *app != entry_app) continue;
    auto stmt = conn.prepare(
        "SELECT urn, title, subtitle, timestamp, propsJSON, searchText, updatedAt "
        "FROM nodes WHERE type = ?1 ORDER BY timestamp DESC LIMIT ?2");
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = stmt->bind(1, type); !b) return err(std::move(b).error());
    if (auto b = stmt->bind(2, static_cast<std::int64_t>(limit)); !b)
      return err(std::move(b).error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(std::move(row).error());
      if (!*row) break;
      auto node = Node::from_row(*stmt);
      if (!node) return err(std::move(node).error());
      // from_row gives an empty optional for a urn that does not parse; that row is skipped.
      if (*node) out.push_back(std::move(**node));
    }
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tavro::graph
