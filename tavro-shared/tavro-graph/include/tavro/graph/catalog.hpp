#pragma once
// The suite-wide catalog of customers ("org" URNs) and projects (any other
// type), kept as "catalog.state.<urn>" rows in the core store's meta table.
// Other applications write it; a node that refers to a customer or project
// deleted suite-wide must not be written.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tavro/graph/container.hpp"
#include "tavro/graph/node.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

enum class CatalogState : std::uint8_t { Active, Archived, Deleted };

inline constexpr std::string_view kDeletedCatalogEntryText =
    "Der Kunde oder das Projekt wurde suiteweit gelöscht. Bitte die Ansicht aktualisieren.";
inline constexpr std::string_view kInvalidCatalogStateText = "Ungültiger Katalogstatus.";

class Catalog {
 public:
  // Nothing when the node may be written: no core store, props that are not
  // JSON, or no reference to a deleted entry. StoreUnavailable with
  // kDeletedCatalogEntryText otherwise.
  static GraphResult<void> check_node(const Container& container, const Node& node);
  // No row: Active; "archived", "deleted"; any other value is refused.
  static GraphResult<CatalogState> state(Connection& core, const Urn& urn);
  // Whether the value refers to the entry: an "orgId" (for an org) or
  // "engagementId" (otherwise) member equal to its id, or a string equal to
  // its URN, at any depth; ASCII case ignored.
  static bool props_reference(const nlohmann::json& props, const Urn& urn);
};

}  // namespace tavro::graph
