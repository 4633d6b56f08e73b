#pragma once
// Readers and text rules shared by the settings and local state documents.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/core/settings_issue.hpp"
#include "tavro/support/result.hpp"

namespace qev::core::impl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Standard JSON, at most 127 levels of nesting, only JSON white space after the value.
std::optional<Json> parse_document(std::string_view text);

// Reads a document (settings, local state) into a load result: text that is
// not JSON is one issue; otherwise the document's own reader judges each member.
template <class Load, class Document>
Load load_document(std::string_view text, Document Load::*document) {
  Load load;
  auto parsed = parse_document(text);
  if (!parsed) {
    load.issues.push_back(SettingsIssue{"", SettingsIssueKind::NotJson});
    return load;
  }
  load.written_by_newer_version = (load.*document).apply_patch(*parsed, load.issues);
  return load;
}

std::string join_path(std::string_view path, std::string_view name);
std::string element_path(std::string_view path, std::size_t index);

void add_issue(SettingsIssues& issues, std::string path, SettingsIssueKind kind);

// The object of a section; nullptr when absent or null, or (with an issue) not an object.
const Json* read_section(const Json& parent, std::string_view name, const std::string& path,
                         SettingsIssues& issues);

// A JSON integer of 0 or more without fraction or exponent. Parsed text stores it
// unsigned, values built in code store it signed; both count.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// Each reader leaves `field` alone and records the issue when the value does not fit.
// They return true when the member was present and accepted.
bool read_text(const Json& section, std::string_view name, const std::string& path,
               SettingsIssues& issues, std::string& field);
bool read_flag(const Json& section, std::string_view name, const std::string& path,
               SettingsIssues& issues, bool& field);
bool read_count(const Json& section, std::string_view name, const std::string& path,
                SettingsIssues& issues, std::uint64_t& field);

// For read_optional_text: absent member, null, or a string.
enum class OptionalText { Absent, Null, Text, WrongType };
OptionalText read_optional_text(const Json& section, std::string_view name,
                                const std::string& path, SettingsIssues& issues,
                                std::string& text);

// A string naming one of `names`, or an object whose only member is such a name with null.
std::optional<std::size_t> enumeration_index(const Json& value,
                                             std::span<const std::string_view> names);
template <class E>
void read_enumeration(const Json& section, std::string_view name, const std::string& path,
                      SettingsIssues& issues, std::span<const std::string_view> names, E& field) {
  const auto it = section.find(name);
  if (it == section.end()) return;
  if (auto index = enumeration_index(*it, names)) {
    field = static_cast<E>(*index);
    return;
  }
  add_issue(issues, path, SettingsIssueKind::WrongType);
}

// U+0000..U+001F and U+007F..U+009F.
bool has_control_character(std::string_view text);

// Trimmed text of at most 2048 bytes without control characters, or nothing.
std::optional<std::string_view> checked_setting_text(std::string_view text);

// Unrecognised top-level members: secret names dropped, the rest cleaned and stored.
template <class Map>
void carry_unknown_member(const std::string& name, const Json& value, SettingsIssues& issues,
                          Map& extra) {
  if (is_secret_key_name(name)) return;
  Json copy = value;
  strip_secret_keys(copy, name, issues);
  extra[name] = std::move(copy);
}

// Ill-formed UTF-8 becomes U+FFFD so the writer never fails on it.
std::string valid_text(std::string_view text);

// The same value as ordered JSON, every text made valid UTF-8.
OrderedJson to_ordered(const Json& value);

// Writes the carried members once more filtered, as ordered JSON.
// Names of the document's own members are never taken from `extra`.
template <class Map>
void write_extra(const Map& extra, std::span<const std::string_view> reserved, OrderedJson& doc) {
  for (const auto& [name, value] : extra) {
    if (is_secret_key_name(name)) continue;
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) continue;
    Json copy = value;
    SettingsIssues discarded;
    strip_secret_keys(copy, name, discarded);
    doc[valid_text(name)] = to_ordered(copy);
  }
}

// Two-space indented text of the document; an error when the writer fails.
tavro::support::Result<std::string, SerializeError> dump_document(const OrderedJson& doc);

}  // namespace qev::core::impl
