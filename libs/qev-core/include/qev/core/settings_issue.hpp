#pragma once
// Problems met while reading or patching the settings and local state
// documents, and the rules both documents share: the version rule and the
// removal of members whose names look like secrets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::core {

enum class SettingsIssueKind : std::uint8_t {
  NotJson,
  ExpectedObject,
  WrongType,
  InvalidValue,
  EntryDropped,
  NewerVersion,
};
// "not valid JSON", "expected an object", "wrong type", "invalid value",
// "entry dropped", "written by a newer version".
std::string_view text(SettingsIssueKind kind);

struct SettingsIssue {
  std::string path;  // dotted member path, "[i]" for array elements; empty = whole document
  SettingsIssueKind kind = SettingsIssueKind::NotJson;

  // "files.maxBytes: invalid value"; "(file): not valid JSON" for the empty path.
  std::string display() const;
  bool operator==(const SettingsIssue&) const = default;
};
using SettingsIssues = std::vector<SettingsIssue>;

// The error of the two document writers: the caller keeps the old file.
enum class SerializeError : std::uint8_t { WriterFailed };
std::string_view text(SerializeError e);

// Judges the "version" member of a parsed object; true when it was written by a newer version.
bool check_settings_version(const nlohmann::json& object, SettingsIssues& issues);

// Lower-cased (full Unicode mapping), the name contains "credential", "password",
// "passwd", "secret", "token", "apikey", "api_key" or "privatekey".
bool is_secret_key_name(std::string_view name);

// Removes secret-looking members at any depth, one InvalidValue issue per removed member.
void strip_secret_keys(nlohmann::json& value, std::string_view path, SettingsIssues& issues);

}  // namespace qev::core
