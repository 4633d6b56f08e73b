#pragma once
// The local state document (state.json): what belongs to this machine rather
// than to the user's preferences: the pill's placement and the door.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/core/settings_issue.hpp"
#include "tavro/support/result.hpp"

namespace qev::core {

enum class PillCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
// "topLeft", "topRight", "bottomLeft", "bottomRight".
std::string_view text(PillCorner corner);
std::optional<PillCorner> parse_pill_corner(std::string_view text);

struct LocalStateLoad;

struct LocalState {
  std::uint32_t version = 1;
  PillCorner corner = PillCorner::TopRight;
  std::int32_t dx = 48;
  std::int32_t dy = 48;
  std::optional<std::string> monitor;
  bool door_enabled = false;
  bool do_not_disturb = false;
  // Unrecognised top-level members, by name in byte order, written after "door".
  std::map<std::string, nlohmann::json> extra;

  static LocalState defaults() { return LocalState{}; }
  // Never fails: every problem is an issue and the member keeps its default.
  static LocalStateLoad from_json(std::string_view text);
  // True when the value carries a newer version.
  bool apply_patch(const nlohmann::json& value, SettingsIssues& issues);
  // An error (never "{}") when the writer fails, so the caller keeps the old file.
  tavro::support::Result<std::string, SerializeError> serialize() const;

  bool operator==(const LocalState&) const = default;
};

struct LocalStateLoad {
  LocalState state;
  SettingsIssues issues;
  bool written_by_newer_version = false;
};

}  // namespace qev::core
