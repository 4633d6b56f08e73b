#pragma once
// The suite's JSON writer: object members in ascending byte order of their
// keys whatever order the value was built in, so equal values always give the
// same bytes. Pretty (two spaces per level) for files in the container,
// compact with escaped slashes for the action rows.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavro::graph {

struct JsonTextOptions {
  bool pretty = false;
  bool escape_slash = false;
};

// Appends the value's text; no line feed follows it. Never fails: strings that
// are not UTF-8 are written with U+FFFD in place of the broken bytes.
void write_json_text(std::string& out, const nlohmann::json& value, const JsonTextOptions& options,
                     std::size_t depth = 0);
void write_json_text(std::string& out, const nlohmann::ordered_json& value,
                     const JsonTextOptions& options, std::size_t depth = 0);
void write_json_string(std::string& out, std::string_view text, const JsonTextOptions& options);

template <class Json>
std::string json_text(const Json& value, const JsonTextOptions& options) {
  std::string out;
  write_json_text(out, value, options);
  return out;
}

}  // namespace tavro::graph
