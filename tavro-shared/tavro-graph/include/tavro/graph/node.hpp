#pragma once
// A node of a projection store: a small searchable summary of one of the
// owning application's records, named by its URN.
#include <optional>
#include <string>

#include "tavro/graph/container.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

struct Node {
  Urn urn;
  std::string type;  // always the URN's type
  SuiteApp app;      // always the URN's app
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<Instant> timestamp;
  std::string propsJSON = "{}";
  std::string searchText;
  Instant updatedAt;

  // No subtitle, no timestamp, props "{}", the title as search text.
  static Node make(Urn urn, std::string title, Instant updated_at);

  Node with_subtitle(std::optional<std::string> subtitle) const&;
  Node with_timestamp(std::optional<Instant> timestamp) const&;
  Node with_props(std::string props_json) const&;
  // An empty text makes the title the search text.
  Node with_search_text(std::string search_text) const&;

  // One row of the listing query; none when its urn is not a URN.
  static GraphResult<std::optional<Node>> from_row(const Statement& row);
};

}  // namespace tavro::graph
