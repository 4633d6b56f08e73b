#pragma once
// The strict pull reader of the project's JSON: the wire records, the small
// state files, the pages' command arguments. Unlike a document parser it
// refuses a known member given twice, bounds nesting, reads records in object
// or positional form straight into typed fields, and classifies every failure
// as Syntax, Data or Eof. Reading failures unwind internally and leave the
// reader as one JsonReadError; nothing escapes the read_* entry points.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavro/support/json_error.hpp"
#include "tavro/support/result.hpp"
#include "tavro/support/zeroing_allocator.hpp"

namespace tavro::support {

// Thrown inside the reader only; converted to JsonReadError at the entry points.
struct ReadFailure {
  JsonReadError error;
};

inline constexpr std::size_t kReaderDepthLimit = 128;

// What the failure messages describe. Text: JSON text as it is read (the wire,
// files): an enumeration that is neither a string nor an object is "variant
// identifier", a record array with values left over is "trailing characters".
// Value: a JSON value that was parsed whole before (a page's command
// arguments): such input is "string or map", an object of other than one
// member "map with a single key", a long record array "fewer elements in
// array"; the text is checked for syntax before any value is read.
enum class JsonSource : std::uint8_t { Text, Value };

// The fixed shape of one record: keys in declaration order and which are required.
struct RecordShape {
  std::string_view expecting;   // "struct Envelope"
  std::string_view positional;  // "struct Envelope with 14 elements"
  std::span<const std::string_view> keys;
  std::span<const bool> required;
  // Which values the array form needs, when that differs from `required` (an
  // optional member that the array form still needs, written as null).
  std::span<const bool> positional_required{};
  // The caller refuses a repeated field itself, under a name of its own (a
  // field accepted under two keys is named by its main one).
  bool caller_refuses_duplicates = false;
  // An unknown key is refused instead of skipped (a record that a newer
  // program may have written).
  bool deny_unknown = false;
};

class PullReader {
 public:
  explicit PullReader(std::string_view text, std::size_t depth_limit = kReaderDepthLimit,
                      JsonSource source = JsonSource::Text)
      : text_(text), depth_limit_(depth_limit), source_(source) {}

  JsonSource source() const { return source_; }

  // Skips white space; the next byte, or -1 at the end.
  int peek();
  // Only white space may remain.
  void expect_end();

  [[noreturn]] void fail(JsonErrorClass cls, std::string message) const;
  [[noreturn]] void syntax(std::string_view message) const { fail(JsonErrorClass::Syntax, std::string(message)); }
  [[noreturn]] void eof(std::string_view message) const { fail(JsonErrorClass::Eof, std::string(message)); }
  [[noreturn]] void data(std::string message) const { fail(JsonErrorClass::Data, std::move(message)); }
  // Consumes a scalar found in place of `expecting` (so that malformed text is
  // still Syntax/Eof), then fails with an invalid-type Data error.
  [[noreturn]] void invalid_type(std::string_view expecting);

  std::string read_string();
  // A string whose every buffer, grown or final, is zeroed when released (a
  // seed, a key). Skipped strings are never copied.
  ZeroingString read_secret_string();
  // For records that hold secrets: error messages no longer quote strings.
  void keep_strings_secret() { secret_ = true; }
  bool read_bool();
  // A JSON integer without fraction or exponent in 0..max; `width` names it ("u16").
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view width);
  // A JSON integer without fraction or exponent in min..max; `width` names it ("i64").
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view width);
  double read_f64();
  // Any JSON number as the nearest float; beyond the float range it is infinite.
  float read_f32();
  // Consumes a null if one comes next.
  bool take_null();
  // A unit enumeration value: its name as a string, or {"name": null}; the
  // index of the name. Names are case-sensitive.
  std::size_t read_unit_variant(std::span<const std::string_view> names);
  void skip_value();
  // Skips one value and returns its text, without the white space around it.
  std::string_view raw_value();
  // A generic value; a member given twice keeps the later value. An integer
  // written with a minus sign is kept signed ("-0" too), one without unsigned.
  nlohmann::json read_value();

  // Records in object or positional form; read_field(i) reads the value of field i.
  void read_record(const RecordShape& shape, const std::function<void(std::size_t)>& read_field);
  // A JSON array whose elements are read by read_element; anything else is invalid type.
  void read_sequence(const std::function<void()>& read_element);
  // A JSON object of any member names; read_member(name) reads each value.
  void read_map(const std::function<void(std::string name)>& read_member);

 private:
  struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool integral = true;
  };
  // A JSON integer that fits 64 bits with its sign; any other number is
  // refused as floating point, another value as invalid type.
  struct WholeNumber {
    std::string_view text;
    bool negative = false;
    std::uint64_t magnitude = 0;
  };

  void enter();
  void leave() { --depth_; }
  bool object_next(bool first, std::string& key);
  bool array_next(bool first);
  std::string lex_string();
  template <class Out>
  void lex_string_into(Out& out);
  void skip_string();
  void lex_literal(std::string_view word);
  NumberToken lex_number();
  WholeNumber lex_whole_number(std::string_view width);
  double number_to_double(const NumberToken& n);
  std::string describe_scalar();
  std::size_t lookup_variant(std::span<const std::string_view> names, const std::string& name) const;
  std::size_t read_single_key_map(std::span<const std::string_view> names);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t depth_limit_;
  JsonSource source_;
  bool secret_ = false;
};

// The debug form of a floating-point number in messages: the shortest digits
// that read back, never an exponent, a whole number with ".0" ("640.0").
std::string float_message_text(double value);

// Runs `body` over a reader of `text`, turning a ReadFailure into its error.
// With JsonSource::Value the whole text is first checked for syntax.
template <class T, class Body>
Result<T, JsonReadError> run_reader(std::string_view text, Body&& body, JsonSource source = JsonSource::Text) {
  PullReader reader(text, kReaderDepthLimit, source);
  try {
    if (source == JsonSource::Value) {
      PullReader syntax(text);
      syntax.skip_value();
      syntax.expect_end();
    }
    T value = body(reader);
    reader.expect_end();
    return value;
  } catch (ReadFailure& f) {
    return err(std::move(f.error));
  }
}

// One JSON value followed by white space only, into a generic value.
Result<nlohmann::json, JsonReadError> parse_json_value(std::string_view text);

// The nesting pre-scan on raw bytes: true as soon as "[" and "{" outside
// strings nest deeper than `limit`. Does not check that brackets match.
bool nests_deeper_than(std::string_view bytes, std::size_t limit);

}  // namespace tavro::support
