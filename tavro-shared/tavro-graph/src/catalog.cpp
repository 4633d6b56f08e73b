#include "tavro/graph/catalog.hpp"

#include <sys/stat.h>

#include <vector>

#include "tavro/graph/db.hpp"

namespace tavro::graph {
using support::err;
using support::Ok;

namespace {
constexpr std::string_view kStatePrefix = "catalog.state.";
// Props come from our own writer, but a deep document must not cost stack:
// nlohmann's parser and this search are iterative, and deeper values are not
// searched.
constexpr std::size_t kMaxSearchDepth = 256;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

bool Catalog::props_reference(const nlohmann::json& props, const Urn& urn) {
  const std::string_view key = urn.type == "org" ? "orgId" : "engagementId";
  const std::string urn_text = urn.text();
  // Depth first, members in key order (nlohmann keeps objects sorted).
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&props, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (value->is_string()) {
      if (iequal(value->get_ref<const std::string&>(), urn_text)) return true;
      continue;
    }
    if (depth >= kMaxSearchDepth) continue;
    if (value->is_object()) {
      // Members are pushed last-first so that the first is searched first; a
      // matching member wins before its own value is searched.
      std::vector<const nlohmann::json*> later;
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (it.key() == key && it->is_string() && iequal(it->get_ref<const std::string&>(), urn.id))
          return true;
        later.push_back(&*it);
      }
      for (auto it = later.rbegin(); it != later.rend(); ++it) stack.push_back({*it, depth + 1});
    } else if (value->is_array()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) stack.push_back({&*it, depth + 1});
    }
  }
  return false;
}

GraphResult<CatalogState> Catalog::state(Connection& core, const Urn& urn) {
  const std::string key = std::string(kStatePrefix) + urn.text();
  auto stmt = core.prepare("SELECT value FROM meta WHERE key = ?");
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind(1, key); !b) return err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return CatalogState::Active;
  const auto value = stmt->column_text(0);
  if (value == "deleted") return CatalogState::Deleted;
  if (value == "archived") return CatalogState::Archived;
  return err(GraphError::store_unavailable(std::string(kInvalidCatalogStateText)));
}

GraphResult<void> Catalog::check_node(const Container& container, const Node& node) {
  const auto core_path = core_db_path(container);
  if (!regular_file_exists(core_path)) return Ok{};
  auto core = Connection::open(core_path, OpenMode::ReadOnly);
  if (!core) return err(std::move(core).error());
  if (auto t = core->set_busy_timeout(StoreOptions{}.busy_timeout); !t) return t;

  const auto props = nlohmann::json::parse(node.propsJSON, nullptr, false);
  if (props.is_discarded()) return Ok{};

  auto stmt = core->prepare(
      "SELECT key FROM meta WHERE substr(key,1,14)='catalog.state.' AND value='deleted'");
  if (!stmt) return err(std::move(stmt).error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return Ok{};
    const std::string key = stmt->column_text(0).value_or(std::string());
    if (key.size() < kStatePrefix.size()) continue;
    const auto entry = Urn::parse(std::string_view(key).substr(kStatePrefix.size()));
    if (!entry || !props_reference(props, *entry)) continue;
    auto state = Catalog::state(*core, *entry);
    if (!state) return err(std::move(state).error());
    if (*state == CatalogState::Deleted)
      return err(GraphError::store_unavailable(std::string(kDeletedCatalogEntryText)));
  }
}

}  // namespace tavro::graph
