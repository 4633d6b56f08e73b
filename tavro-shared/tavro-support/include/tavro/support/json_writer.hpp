#pragma once
// The JSON writer of the wire forms, the page forms and the small state files:
// compact (no white space) unless asked to indent, members in the order
// written, strings escaped only where JSON requires it (quotation mark, reverse
// solidus, U+0000..U+001F; other characters as their UTF-8 bytes). Never
// throws: a text that is not valid UTF-8 or a non-finite number marks the
// writer failed, which callers report as an unwritable value.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::support {

struct JsonWriterOptions {
  // Spaces per level of nesting; 0 is the compact form. Indented: every member
  // and element on a line of its own, ": " after a name, the closing bracket
  // on a line of its own at its opening line's level, "[]" and "{}" when empty.
  unsigned indent = 0;
  // Each ill-formed part of a text becomes U+FFFD instead of failing the
  // writer: for documents that must always be written.
  bool replace_invalid_text = false;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }
  explicit JsonWriter(JsonWriterOptions options, std::size_t reserve = 128) : options_(options) {
    out_.reserve(reserve);
  }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  // Shortest text that reads back to the same number.
  JsonWriter& f64(double v);
  // The same with whole numbers keeping ".0", exponent form from 1e21 and below
  // 1e-5: the number form of the state files.
  JsonWriter& f64_with_fraction(double v);
  // A 32-bit number in the same form with its own shortest digits (0.1f is 0.1).
  JsonWriter& f32_with_fraction(float v);
  // The forms of the pages: a NaN or infinite number is null.
  JsonWriter& number_or_null(double v) { return std::isfinite(v) ? f64_with_fraction(v) : null(); }
  JsonWriter& number_or_null(float v) { return std::isfinite(v) ? f32_with_fraction(v) : null(); }
  // A generic value, object members in the value's own order (sorted for
  // nlohmann::json); numbers as above.
  JsonWriter& value(const nlohmann::json& v);

  bool failed() const { return failed_; }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  // The separator before a member or element, and its line when indenting.
  void next_item();
  void new_line(std::size_t depth);
  void close(char bracket);
  // Marks the writer failed (with a placeholder) when a number was not written.
  JsonWriter& unless_written(bool written);
  void write_escaped(std::string_view s);

  struct Level {
    bool array;
    bool first;
  };
  JsonWriterOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool failed_ = false;
};

}  // namespace tavro::support
