/*
 * Builds the JSON value of a local state, tests whether one JSON value holds everything another
 * does, and nests the dotted keys of a patch. The first two work together when state.json is
 * saved: the file's value must be contained in the value of the loaded state, or the save would
 * lose something. The expansion serves settings patches instead. All of it works on values alone,
 * without files or shared state.
 */
#include "qev/app/settings_store/json_value.hpp"

#include <string_view>

#include "qev/core/settings_issue.hpp"

namespace qev::app::settings_store {

using nlohmann::json;

json local_state_value(const core::LocalState& state) {
  json value = json::object();
  value["version"] = state.version;
  json placement = json::object();
  placement["corner"] = std::string(core::text(state.corner));
  placement["dx"] = state.dx;
  placement["dy"] = state.dy;
  placement["monitor"] = state.monitor ? json(*state.monitor) : json(nullptr);
  value["pill"] = json{{"placement", std::move(placement)}};
  value["door"] = json{{"enabled", state.door_enabled}, {"doNotDisturb", state.do_not_disturb}};
  // Extras go in last, so one named like a section would replace that section; write_state refuses
  // such names in the state it writes. Because secret-looking names are skipped, a file that holds
  // one fails the containment test.
  for (const auto& [name, member] : state.extra)
    if (!core::is_secret_key_name(name)) value[name] = member;
  return value;
}

namespace {

// Numbers compare by kind: non-negative whole, negative whole, floating point,
// whichever integer type the value was built with.
enum class Kind { Null, Bool, NonNegative, Negative, Float, Text, Array, Object, Other };

Kind kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Kind::Null;
    case json::value_t::boolean:
      return Kind::Bool;
    case json::value_t::number_unsigned:
      return Kind::NonNegative;
    case json::value_t::number_integer:
      // The parser stores 48 as unsigned, while a signed field gives a signed integer. Both must
      // get the same kind, or equal numbers would count as different.
      return v.get<std::int64_t>() < 0 ? Kind::Negative : Kind::NonNegative;
    case json::value_t::number_float:
      return Kind::Float;
    case json::value_t::string:
      return Kind::Text;
    case json::value_t::array:
      return Kind::Array;
    case json::value_t::object:
      return Kind::Object;
    case json::value_t::binary:
    case json::value_t::discarded:
      return Kind::Other;
  }
  return Kind::Other;
}

}  // namespace

bool json_contained_in(const json& a, const json& b) {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
    case Kind::Text:
    case Kind::Float:
      return a == b;
    case Kind::NonNegative:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Kind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Kind::Array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_contained_in(a[i], b[i])) return false;
      return true;
    case Kind::Object:
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto found = b.find(it.key());
        if (found == b.end() || !json_contained_in(it.value(), *found)) return false;
      }
      return true;
    case Kind::Other:
      return false;
  }
  return false;
}

namespace {

// Puts `value` at the dotted path inside `target`, merging sections.
bool merge_into(json& target, const json& value) {
  // Any pair under one name other than two objects is a conflict, even when the values are equal.
  // On failure the target may already hold some members, so the result has to be dropped.
  if (!target.is_object() || !value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto found = target.find(it.key());
    if (found == target.end()) {
      target[it.key()] = it.value();
    } else if (!merge_into(*found, it.value())) {
      return false;
    }
  }
  return true;
}

}  // namespace

json expand_dotted_keys(const json& patch, std::optional<ExpandError>& error) {
  if (!patch.is_object()) return patch;
  json out = json::object();
  // Members come sorted by name, so "devices" is placed before "devices.audioIn" whatever their
  // order in the patch text.
  for (auto it = patch.begin(); it != patch.end() && !error; ++it) {
    json value = it.value().is_object() ? expand_dotted_keys(it.value(), error) : it.value();
    const std::string& key = it.key();
    std::vector<std::string_view> parts;
    std::string_view rest = key;
    while (true) {
      const auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    bool empty_part = false;
    for (auto part : parts) empty_part = empty_part || part.empty();
    if (parts.size() > 1 && empty_part) {
      error = ExpandError{key};
      break;
    }
    // Wraps the value from the last part back to the second: "a.b.c": 1 becomes {"c":1}, then
    // {"b":{"c":1}}, which is then stored or merged under the head "a".
    for (auto p = parts.rbegin(); p != parts.rend() - 1; ++p)
      value = json{{std::string(*p), std::move(value)}};
    const std::string head(parts.front());
    auto found = out.find(head);
    if (found == out.end())
      out[head] = std::move(value);
    else if (!merge_into(*found, value))
      error = ExpandError{key};
  }
  return out;
}

}  // namespace qev::app::settings_store
