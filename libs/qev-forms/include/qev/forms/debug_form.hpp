#pragma once
// Debug forms of values for log fields and diagnostics: a variant without
// data prints its name; with one value "Name(value)"; with named members
// "Name { a: x, b: y }"; a text in double quotes with escapes. The alternate
// form puts each value or member on its own line, indented by four spaces
// per level and followed by a comma.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev::forms {

struct DebugForm {
  enum class Shape : std::uint8_t { Name, Text, Tuple, Record };
  Shape shape = Shape::Name;
  std::string name;                                       // the text, for Text
  std::vector<std::pair<std::string, DebugForm>> fields;  // names empty in a Tuple

  // Defined below the class: clang with libstdc++ cannot check a pair of the
  // still incomplete DebugForm in C++20, so no implicit constructors.
  DebugForm();
  DebugForm(Shape shape, std::string name, std::vector<std::pair<std::string, DebugForm>> fields);

  static DebugForm unit(std::string_view name);
  static DebugForm text(std::string_view text);
  static DebugForm tuple(std::string_view name, DebugForm value);
  static DebugForm record(std::string_view name,
                          std::vector<std::pair<std::string, DebugForm>> members);
};

inline DebugForm::DebugForm() = default;
inline DebugForm::DebugForm(Shape shape, std::string name, std::vector<std::pair<std::string, DebugForm>> fields)
    : shape(shape), name(std::move(name)), fields(std::move(fields)) {}
inline DebugForm DebugForm::unit(std::string_view name) { return {Shape::Name, std::string(name), {}}; }
inline DebugForm DebugForm::text(std::string_view text) { return {Shape::Text, std::string(text), {}}; }

std::string print(const DebugForm& form, bool alternate = false);

}  // namespace qev::forms
