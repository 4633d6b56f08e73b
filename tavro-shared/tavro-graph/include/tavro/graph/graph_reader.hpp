#pragma once
// A read-only view of the projection stores of the suite (gofa, skav, tirsk,
// qev; the core application has none), opened for one listing.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/graph/container.hpp"
#include "tavro/graph/node.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

class GraphReader {
 public:
  // Never fails: stores that are absent or do not open are left out.
  static GraphReader open(const Container& container);

  // The newest nodes of the type, each store's newest first, the stores in
  // the reader's order, the whole cut to `limit`. One unreadable row fails
  // the whole call; a row whose urn is not a URN is skipped.
  GraphResult<std::vector<Node>> latest_nodes(std::string_view type, std::optional<SuiteApp> app,
                                              std::uint32_t limit);

  std::vector<SuiteApp> apps() const;

 private:
  std::vector<std::pair<SuiteApp, Connection>> entries_;
};

}  // namespace tavro::graph
