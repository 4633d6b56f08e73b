#include "document_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tavro/support/json_reader.hpp"
#include "tavro/support/text.hpp"
#include "unicode_case.hpp"

namespace qev::core {

std::string_view text(SettingsIssueKind kind) {
  switch (kind) {
    case SettingsIssueKind::NotJson: return "not valid JSON";
    case SettingsIssueKind::ExpectedObject: return "expected an object";
    case SettingsIssueKind::WrongType: return "wrong type";
    case SettingsIssueKind::InvalidValue: return "invalid value";
    case SettingsIssueKind::EntryDropped: return "entry dropped";
    case SettingsIssueKind::NewerVersion: return "written by a newer version";
  }
  return "unknown issue";
}

std::string SettingsIssue::display() const {
  return fmt::format("{}: {}", path.empty() ? std::string_view("(file)") : path, text(kind));
}

std::string_view text(SerializeError e) {
  switch (e) {
    case SerializeError::WriterFailed: return "the document could not be written";
  }
  return "the document could not be written";
}

bool check_settings_version(const nlohmann::json& object, SettingsIssues& issues) {
  const auto it = object.find("version");
  if (it == object.end()) return false;
  const auto number = impl::non_negative_integer(*it);
  if (number && *number < 4294967296ull) {
    if (*number <= 1) return false;
    impl::add_issue(issues, "version", SettingsIssueKind::NewerVersion);
    return true;
  }
  impl::add_issue(issues, "version", SettingsIssueKind::WrongType);
  return false;
}

bool is_secret_key_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kParts = {
      "credential", "password", "passwd", "secret", "token", "apikey", "api_key", "privatekey"};
  const std::string lower = impl::to_lower_full(name);
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

void strip_secret_keys(nlohmann::json& value, std::string_view path, SettingsIssues& issues) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      strip_secret_keys(value[i], impl::element_path(path, i), issues);
    return;
  }
  if (!value.is_object()) return;
  // nlohmann::json keeps members in ascending byte order of their names.
  for (auto it = value.begin(); it != value.end();) {
    std::string member_path = impl::join_path(path, it.key());
    if (is_secret_key_name(it.key())) {
      impl::add_issue(issues, std::move(member_path), SettingsIssueKind::InvalidValue);
      it = value.erase(it);
    } else {
      strip_secret_keys(it.value(), member_path, issues);
      ++it;
    }
  }
}

namespace impl {

namespace {

constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kMaxSettingText = 2048;

}  // namespace

std::optional<Json> parse_document(std::string_view text) {
  // Refuses deep nesting before the parser sees the text.
  if (tavro::support::nests_deeper_than(text, kMaxDepth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string join_path(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out.append(path).push_back('.');
  out.append(name);
  return out;
}

std::string element_path(std::string_view path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

void add_issue(SettingsIssues& issues, std::string path, SettingsIssueKind kind) {
  issues.push_back(SettingsIssue{std::move(path), kind});
}

const Json* read_section(const Json& parent, std::string_view name, const std::string& path,
                         SettingsIssues& issues) {
  const auto it = parent.find(name);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    add_issue(issues, path, SettingsIssueKind::ExpectedObject);
    return nullptr;
  }
  return &*it;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool read_text(const Json& section, std::string_view name, const std::string& path,
               SettingsIssues& issues, std::string& field) {
  const auto it = section.find(name);
  if (it == section.end()) return false;
  if (!it->is_string()) {
    add_issue(issues, path, SettingsIssueKind::WrongType);
    return false;
  }
  field = it->get<std::string>();
  return true;
}

bool read_flag(const Json& section, std::string_view name, const std::string& path,
               SettingsIssues& issues, bool& field) {
  const auto it = section.find(name);
  if (it == section.end()) return false;
  if (!it->is_boolean()) {
    add_issue(issues, path, SettingsIssueKind::WrongType);
    return false;
  }
  field = it->get<bool>();
  return true;
}

bool read_count(const Json& section, std::string_view name, const std::string& path,
                SettingsIssues& issues, std::uint64_t& field) {
  const auto it = section.find(name);
  if (it == section.end()) return false;
  const auto number = non_negative_integer(*it);
  if (!number) {
    add_issue(issues, path, SettingsIssueKind::WrongType);
    return false;
  }
  field = *number;
  return true;
}

OptionalText read_optional_text(const Json& section, std::string_view name,
                                const std::string& path, SettingsIssues& issues,
                                std::string& text) {
  const auto it = section.find(name);
  if (it == section.end()) return OptionalText::Absent;
  if (it->is_null()) return OptionalText::Null;
  if (!it->is_string()) {
    add_issue(issues, path, SettingsIssueKind::WrongType);
    return OptionalText::WrongType;
  }
  text = it->get<std::string>();
  return OptionalText::Text;
}

std::optional<std::size_t> enumeration_index(const Json& value,
                                             std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
    name = &value.begin().key();
  }
  if (!name) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::nullopt;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = tavro::support::next_code_point(text, pos);
    if (cp && (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))) return true;
  }
  return false;
}

std::optional<std::string_view> checked_setting_text(std::string_view text) {
  const auto trimmed = tavro::support::trim_white_space(text);
  if (trimmed.size() > kMaxSettingText || has_control_character(trimmed)) return std::nullopt;
  return trimmed;
}

std::string valid_text(std::string_view text) {
  if (tavro::support::is_valid_utf8(text)) return std::string(text);
  return tavro::support::to_valid_utf8(text);
}

OrderedJson to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[valid_text(it.key())] = to_ordered(it.value());
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case Json::value_t::string:
      return valid_text(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return nullptr;
  }
  return nullptr;
}

tavro::support::Result<std::string, SerializeError> dump_document(const OrderedJson& doc) {
  try {
    return doc.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception&) {
    return tavro::support::err(SerializeError::WriterFailed);
  }
}

}  // namespace impl

}  // namespace qev::core
