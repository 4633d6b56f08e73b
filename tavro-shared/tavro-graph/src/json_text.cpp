/*
 * Writes nlohmann JSON values as text with object members sorted by key, so two values that differ
 * only in member order give the same text. Both write_json_text overloads lead into one recursive
 * template, which appends to the caller's string and sends each string and key through
 * write_json_string.
 */
#include "tavro/graph/json_text.hpp"

#include <algorithm>
#include <vector>

#include "tavro/support/text.hpp"

namespace tavro::graph {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Depth 2 gives a newline and four spaces.
void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

// A template because json and ordered_json are distinct types that share one value_t enum.
template <class Json>
void write_value(std::string& out, const Json& value, const JsonTextOptions& options,
                 std::size_t depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value is the parser's marker for a dropped element; writing null keeps the
    // output parseable.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::binary:
      // Non-finite floats also end up as null here, as JSON has no form for them.
      out += value.dump();
      return;  // the library's shortest form
    case nlohmann::json::value_t::string:
      write_json_string(out, value.template get_ref<const std::string&>(), options);
      return;
    case nlohmann::json::value_t::array: {
      // Without this early return, pretty mode would put a line break between the brackets.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (options.pretty) indent(out, depth + 1);
        write_value(out, element, options, depth + 1);
      }
      // The closing bracket sits at the container's own depth, one level less than its elements.
      if (options.pretty) indent(out, depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // Pointers avoid copying the keys and stay valid because the value is not modified. The sort
      // matters for ordered_json, which iterates in insertion order.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      // std::string compares bytes as unsigned: "A" < "a", a prefix first.
      std::stable_sort(keys.begin(), keys.end(),
                       [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        if (options.pretty) indent(out, depth + 1);
        write_json_string(out, *key, options);
        out += options.pretty ? ": " : ":";
        write_value(out, value.at(*key), options, depth + 1);
      }
      if (options.pretty) indent(out, depth);
      out += '}';
      return;
    }
  }
}

void escape_into(std::string& out, std::string_view text, const JsonTextOptions& options) {
  for (const char ch : text) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
    // control-character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '/':
        out += options.escape_slash ? "\\/" : "/";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}
}  // namespace

// Text that is not valid UTF-8 is converted before escaping, while valid text is escaped straight
// from the view without a copy.
void write_json_string(std::string& out, std::string_view text, const JsonTextOptions& options) {
  out += '"';
  if (support::is_valid_utf8(text)) {
    escape_into(out, text, options);
  } else {
    escape_into(out, support::to_valid_utf8(text), options);
  }
  out += '"';
}

// A depth above zero suits a value placed inside text already written: later lines are indented
// from that depth, but the first gets no indent.
void write_json_text(std::string& out, const nlohmann::json& value, const JsonTextOptions& options,
                     std::size_t depth) {
  write_value(out, value, options, depth);
}

void write_json_text(std::string& out, const nlohmann::ordered_json& value,
                     const JsonTextOptions& options, std::size_t depth) {
  write_value(out, value, options, depth);
}

}  // namespace tavro::graph
