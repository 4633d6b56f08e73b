#pragma once
// Applications whose windows the curtain keeps out of a screen share: a
// built-in table per operating system and the user's own list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::core {

enum class Os : std::uint8_t { Macos, Windows, Linux };
// "macos", "windows", "linux".
std::string_view text(Os os);
std::optional<Os> parse_os(std::string_view text);
// The operating system this program runs on.
inline constexpr Os kThisOs = Os::Linux;

struct AppIdentity {
  std::string id;  // executable name, bundle id or desktop-entry id
  Os os = Os::Linux;
  bool operator==(const AppIdentity&) const = default;
};

// {"os": ..., "id": ...} in this order.
nlohmann::ordered_json to_json(const AppIdentity& app);
// An object with both members (any order, more ignored; os also as {"linux": null})
// or a two-element array [os, id]; nothing when unreadable.
std::optional<AppIdentity> app_identity_from_json(const nlohmann::json& value);

struct BuiltinCurtainApp {
  Os os;
  std::string_view id;
  std::string_view label;
};
extern const std::span<const BuiltinCurtainApp> BUILTIN_CURTAIN_APPS;

// The text without `suffix` when it ends with it (ASCII case ignored) and is longer.
std::string_view strip_suffix_ignore_ascii_case(std::string_view suffix, std::string_view text);

// Same application on `os`: ids equal after ASCII case folding; on linux a
// trailing ".desktop" is ignored.
bool app_identity_matches(Os os, std::string_view a, std::string_view b);
// The form in which two ids of `os` are equal exactly when they match: ASCII
// letters folded, on linux without a trailing ".desktop".
std::string app_identity_key(Os os, std::string_view id);

class CurtainList {
 public:
  CurtainList() = default;
  explicit CurtainList(std::vector<AppIdentity> entries) : entries_(std::move(entries)) {}

  // False when a built-in entry or an entry of the list already covers the app.
  bool add_app(AppIdentity app);
  // Removes every matching entry of the same os.
  void remove_app(const AppIdentity& app);
  // The built-in entries of `os` in table order, then the list's entries of `os`.
  std::vector<AppIdentity> covered_apps(Os os) const;

  const std::vector<AppIdentity>& entries() const { return entries_; }
  bool operator==(const CurtainList&) const = default;

 private:
  std::vector<AppIdentity> entries_;
};

}  // namespace qev::core
