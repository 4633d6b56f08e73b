/*
 * Reads JSON text front to back through one cursor, pos_, straight into typed values, records or a
 * json tree. peek skips whitespace and shows the next byte, the lex_ methods consume a token, and
 * the read_ methods choose by that byte what to accept. Containers run as enter, then object_next
 * or array_next until false, then leave. fail throws with the line and column of pos_, so some
 * methods move the cursor before they fail. source_ selects between two orders of checks.
 */
#include "tavro/support/json_reader.hpp"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "tavro/support/encoding.hpp"
#include "tavro/support/text.hpp"

namespace tavro::support {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, whatever locale the process runs under.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Writes plain decimals, never an exponent, from the shortest digits that read back as the same
// double. 1500 comes from to_chars as 1.5e+03: digits 15, point 4, so two zeros and .0 follow,
// giving 1500.0.
std::string float_message_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int point = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // digits before the point
  const int len = static_cast<int>(digits.size());
  // 0.05 is 5e-02, so point is -1 and one zero goes between "0." and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Never returns. Lines count from 1, columns in bytes since the last newline; the text is scanned
// only on failure, so the lexer keeps no line count.
void PullReader::fail(JsonErrorClass cls, std::string message) const {
  JsonReadError e;
  e.cls = cls;
  e.message = std::move(message);
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  e.line = line;
  e.column = column;
  throw ReadFailure{std::move(e)};
}

// Gives the next byte as 0 to 255, or -1 at the end, so a NUL byte is not taken for the end. Only
// whitespace is consumed.
int PullReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void PullReader::expect_end() {
  if (peek() != -1) syntax("trailing characters");
}

// The cursor must be on the opening bracket. A depth equal to depth_limit_ is still accepted; the
// bound keeps the recursion of skip_value and read_value from growing with the input.
void PullReader::enter() {
  ++pos_;
  if (++depth_ > depth_limit_) syntax("recursion limit exceeded");
}

namespace {

// Takes the characters of a string that is only checked, not kept.
struct DiscardSink {
  void append(std::string_view) {}
  void push_back(char) {}
};

template <class Out>
void append_code_point(Out& out, char32_t cp) {
  std::string bytes;  // at most four bytes: inline, never on the heap
  append_utf8(bytes, cp);
  out.append(std::string_view(bytes));
}

}  // namespace

std::string PullReader::lex_string() {
  std::string out;
  lex_string_into(out);
  return out;
}

// Decodes the string whose opening quote is at pos_. With the sink as a parameter, keeping,
// discarding and zeroing share the same checks. On a failure the sink holds what was decoded so
// far.
template <class Out>
void PullReader::lex_string_into(Out& out) {
  ++pos_;  // opening quote
  for (;;) {
    std::size_t start = pos_;
    // Plain ASCII is copied in whole runs; the loop stops at a quote, a backslash, a control
    // character or a byte of a multi-byte sequence.
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) eof("EOF while parsing a string");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t at = pos_;
      auto cp = next_code_point(text_, pos_);
      // If decoding ran into the end of the text, that is an early end; otherwise the cursor goes
      // back so the error points at the first bad byte.
      if (!cp) {
        if (pos_ >= text_.size()) eof("EOF while parsing a string");
        pos_ = at;
        syntax("invalid unicode code point");
      }
      out.append(text_.substr(at, pos_ - at));
      continue;
    }
    // escape
    ++pos_;
    if (pos_ >= text_.size()) eof("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto read4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) eof("EOF while parsing a string");
            int h = hex_digit_value(text_[pos_]);
            if (h < 0) syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        std::uint32_t cp = read4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size()) eof("EOF while parsing a string");
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') syntax("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t low = read4();
          if (low < 0xDC00 || low > 0xDFFF) syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        --pos_;
        syntax("invalid escape");
    }
  }
}

void PullReader::skip_string() {
  DiscardSink sink;
  lex_string_into(sink);
}

// Decodes straight into the zeroing string, so no ordinary string holds the whole text on the way,
// and buffers given up during growth are zeroed too.
ZeroingString PullReader::read_secret_string() {
  if (peek() != '"') invalid_type("a string");
  ZeroingString out;
  lex_string_into(out);
  return out;
}

// Looks no further than the word itself: truex is read as true, and the x then fails at the next
// check, such as expect_end.
void PullReader::lex_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) eof("EOF while parsing a value");
    if (text_[pos_] != w) syntax("expected ident");
    ++pos_;
  }
}

// Checks the grammar but computes no value. A leading zero, a bare minus and a point without
// digits after it are refused. A point or exponent clears integral, even in 1.0 or 1e2. text is a
// view into the input and must not outlive it.
PullReader::NumberToken PullReader::lex_number() {
  NumberToken n;
  std::size_t start = pos_;
  auto at = [&]() -> int {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  };
  if (at() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at() == -1) eof("EOF while parsing a value");
  if (at() == '0') {
    ++pos_;
    if (is_digit(at())) syntax("invalid number");
  } else if (is_digit(at())) {
    while (is_digit(at())) ++pos_;
  } else {
    syntax("invalid number");
  }
  if (at() == '.') {
    n.integral = false;
    ++pos_;
    if (at() == -1) eof("EOF while parsing a value");
    if (!is_digit(at())) syntax("invalid number");
    while (is_digit(at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    n.integral = false;
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (at() == -1) eof("EOF while parsing a value");
    if (!is_digit(at())) syntax("invalid number");
    while (is_digit(at())) ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  return n;
}

namespace {
// Magnitude of an integral token's digits; false on overflow of 64 bits.
bool digits_to_u64(std::string_view digits, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a last digit of
    // 5 gives the largest 64-bit value; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}
}  // namespace

double PullReader::number_to_double(const NumberToken& n) {
  // strtod_l needs a terminating NUL, which the view lacks.
  std::string buf(n.text);
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(buf.c_str(), &end, c_locale());
  if (std::isinf(d)) syntax("number out of range");
  return d;  // underflow gives 0 or a subnormal, as wanted
}

// Names the value at the cursor for an error message. A scalar is consumed, so the reported
// position is behind it; a container is left at its bracket. A malformed scalar fails with its own
// syntax error instead.
std::string PullReader::describe_scalar() {
  int c = peek();
  if (c == '"') {
    // With secret_ set the string is still checked, but its content stays out of the message.
    if (!secret_) return "string " + debug_quote(lex_string());
    skip_string();
    return "string";
  }
  if (c == '-' || is_digit(c)) {
    NumberToken n = lex_number();
    // Integers outside the 64-bit range are described by their double: 18446744073709551616
    // becomes 18446744073709552000.0.
    if (n.integral) {
      std::uint64_t mag = 0;
      std::string_view digits = n.negative ? n.text.substr(1) : n.text;
      if (digits_to_u64(digits, mag) &&
          (!n.negative || mag <= (std::uint64_t{1} << 63)))
        return fmt::format("integer `{}`", n.text);
    }
    return fmt::format("floating point `{}`", float_message_text(number_to_double(n)));
  }
  if (c == 't') {
    lex_literal("true");
    return "boolean `true`";
  }
  if (c == 'f') {
    lex_literal("false");
    return "boolean `false`";
  }
  if (c == 'n') {
    lex_literal("null");
    return "null";
  }
  if (c == '[') return "sequence";
  if (c == '{') return "map";
  if (c == -1) eof("EOF while parsing a value");
  syntax("expected value");
}

// Never returns. The cursor must be at the start of the unwanted value, because describe_scalar
// reads it from there.
void PullReader::invalid_type(std::string_view expecting) {
  std::string found = describe_scalar();
  data(fmt::format("invalid type: {}, expected {}", found, expecting));
}

std::string PullReader::read_string() {
  if (peek() != '"') invalid_type("a string");
  return lex_string();
}

bool PullReader::read_bool() {
  int c = peek();
  if (c == 't') {
    lex_literal("true");
    return true;
  }
  if (c == 'f') {
    lex_literal("false");
    return false;
  }
  invalid_type("a boolean");
}

// Accepts magnitudes up to 2^64 - 1, or 2^63 after a minus sign; the range of the target type is
// left to read_unsigned and read_signed. 1.0 and 1e2 are refused as floating point, though their
// values are whole.
PullReader::WholeNumber PullReader::lex_whole_number(std::string_view width) {
  int c = peek();
  if (c != '-' && !is_digit(c)) invalid_type(width);
  NumberToken n = lex_number();
  std::uint64_t mag = 0;
  std::string_view digits = n.negative ? n.text.substr(1) : n.text;
  if (!n.integral || !digits_to_u64(digits, mag) || (n.negative && mag > (std::uint64_t{1} << 63)))
    data(fmt::format("invalid type: floating point `{}`, expected {}", float_message_text(number_to_double(n)),
                     width));
  return {n.text, n.negative, mag};
}

std::uint64_t PullReader::read_unsigned(std::uint64_t max, std::string_view width) {
  const WholeNumber n = lex_whole_number(width);
  // A minus sign makes the number negative, "-0" included.
  if (n.negative || n.magnitude > max) data(fmt::format("invalid value: integer `{}`, expected {}", n.text, width));
  return n.magnitude;
}

std::int64_t PullReader::read_signed(std::int64_t min, std::int64_t max, std::string_view width) {
  const WholeNumber n = lex_whole_number(width);
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!n.negative && n.magnitude > kMaxPositive)
    data(fmt::format("invalid value: integer `{}`, expected {}", n.text, width));
  // A magnitude of 2^63 gets here only with a minus sign and has no positive int64_t, so it maps
  // to the minimum directly instead of by negation. Here -0 gives 0.
  const std::int64_t v = !n.negative                         ? static_cast<std::int64_t>(n.magnitude)
                         : n.magnitude > kMaxPositive ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(n.magnitude);
  if (v < min || v > max) data(fmt::format("invalid value: integer `{}`, expected {}", n.text, width));
  return v;
}

double PullReader::read_f64() {
  int c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("f64");
  NumberToken n = lex_number();
  return number_to_double(n);
}

float PullReader::read_f32() {
  int c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("f32");
  const NumberToken n = lex_number();
  const double d = number_to_double(n);  // beyond the double range the number is refused
  // Straight to the nearest float: through a double the value would be
  // rounded twice (and the largest float's shortest text would overflow).
  float f = 0;
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
  // from_chars reports overflow and underflow alike and leaves f unchanged; the double tells them
  // apart. 1e39 becomes infinity and 1e-60 zero, each with the token's sign.
  if (r.ec == std::errc::result_out_of_range) {
    f = std::fabs(d) >= 1 ? std::numeric_limits<float>::infinity() : 0.0f;
    return n.negative ? -f : f;
  }
  return f;
}

// On false at most whitespace was consumed, so the caller can still read the value. Another word
// beginning with n fails.
bool PullReader::take_null() {
  if (peek() != 'n') return false;
  lex_literal("null");
  return true;
}

namespace {
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
}  // namespace

std::size_t PullReader::lookup_variant(std::span<const std::string_view> names, const std::string& name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  data(fmt::format("unknown variant `{}`, expected one of {}", name, list_names(names)));
}

// Takes a variant without data as "Name" or as {"Name": null}. Unless source_ is Value, checks run
// in reading order, so an unknown name is reported before the rest of the object is looked at.
std::size_t PullReader::read_unit_variant(std::span<const std::string_view> names) {
  int c = peek();
  if (c == '"') return lookup_variant(names, lex_string());
  if (c != '{') invalid_type(source_ == JsonSource::Value ? "string or map" : "variant identifier");
  if (source_ == JsonSource::Value) return read_single_key_map(names);
  enter();
  c = peek();
  if (c == -1) eof("EOF while parsing an object");
  if (c != '"') syntax("key must be a string");
  std::size_t index = lookup_variant(names, lex_string());
  c = peek();
  if (c == -1) eof("EOF while parsing an object");
  if (c != ':') syntax("expected `:`");
  ++pos_;
  if (!take_null()) invalid_type("unit");
  c = peek();
  if (c == -1) eof("EOF while parsing an object");
  if (c != '}') syntax("expected `}`");
  ++pos_;
  leave();
  return index;
}

// A parsed value is judged whole: the member count first, then the name, then
// that the name carries no data.
std::size_t PullReader::read_single_key_map(std::span<const std::string_view> names) {
  const std::size_t start = pos_;
  enter();
  std::string key;
  std::size_t index = names.size();
  if (object_next(true, key)) {
    // The value is skipped first to learn whether a second member follows; only then does the
    // cursor go back to judge name and value. On success pos_ ends behind the closing brace.
    const std::size_t value_at = pos_;
    skip_value();
    std::string other;
    if (!object_next(false, other)) {
      leave();
      const std::size_t end = pos_;
      pos_ = start;
      index = lookup_variant(names, key);
      pos_ = value_at;
      if (!take_null()) invalid_type("unit");
      pos_ = end;
      return index;
    }
  }
  // Reached with an empty map or with more than one member.
  pos_ = start;
  data("invalid value: map, expected map with a single key");
}

// Leaves the cursor behind the member's colon, or consumes the closing brace and returns false
// with key untouched. first must be true on the first call only, as it decides whether a comma is
// due. Between calls the caller consumes exactly one value.
bool PullReader::object_next(bool first, std::string& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c == -1) eof("EOF while parsing an object");
    if (c != ',') syntax("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') syntax("trailing comma");
  }
  if (c == -1) eof("EOF while parsing an object");
  if (c != '"') syntax("key must be a string");
  key = lex_string();
  c = peek();
  if (c == -1) eof("EOF while parsing an object");
  if (c != ':') syntax("expected `:`");
  ++pos_;
  return true;
}

// Works like object_next, but stops in front of the element without checking that one is there;
// the caller's read does that.
bool PullReader::array_next(bool first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c == -1) eof("EOF while parsing a list");
    if (c != ',') syntax("expected `,` or `]`");
    ++pos_;
    c = peek();
    if (c == ']') syntax("trailing comma");
  }
  if (c == -1) eof("EOF while parsing a list");
  return true;
}

// Checks the grammar of a whole value, nested ones included, and keeps none of it. Numbers are
// only lexed, so 1e999 passes here although read_value refuses it.
void PullReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1:
      eof("EOF while parsing a value");
    case '"':
      skip_string();
      return;
    case 't':
      lex_literal("true");
      return;
    case 'f':
      lex_literal("false");
      return;
    case 'n':
      lex_literal("null");
      return;
    case '{': {
      enter();
      std::string key;
      for (bool first = true; object_next(first, key); first = false) skip_value();
      leave();
      return;
    }
    case '[': {
      enter();
      for (bool first = true; array_next(first); first = false) skip_value();
      leave();
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        lex_number();
        return;
      }
      syntax("expected value");
  }
}

std::string_view PullReader::raw_value() {
  // Skips leading whitespace, so the returned view into the input starts at the value's first
  // byte.
  peek();
  const std::size_t start = pos_;
  skip_value();
  return text_.substr(start, pos_ - start);
}

nlohmann::json PullReader::read_value() {
  int c = peek();
  switch (c) {
    case -1:
      eof("EOF while parsing a value");
    case '"':
      return lex_string();
    case 't':
      lex_literal("true");
      return true;
    case 'f':
      lex_literal("false");
      return false;
    case 'n':
      lex_literal("null");
      return nullptr;
    case '{': {
      enter();
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      for (bool first = true; object_next(first, key); first = false) {
        nlohmann::json v = read_value();
        // A repeated name overwrites the earlier value, so the last one wins.
        obj[key] = std::move(v);
      }
      leave();
      return obj;
    }
    case '[': {
      enter();
      nlohmann::json arr = nlohmann::json::array();
      for (bool first = true; array_next(first); first = false) arr.push_back(read_value());
      leave();
      return arr;
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) syntax("expected value");
  NumberToken n = lex_number();
  if (n.integral) {
    std::uint64_t mag = 0;
    std::string_view digits = n.negative ? n.text.substr(1) : n.text;
    if (digits_to_u64(digits, mag)) {
      // Integers stay exact: unsigned without a minus sign, signed with one, so -0 becomes integer
      // 0. Those beyond 64 bits fall through to a double.
      if (!n.negative) return mag;
      if (mag <= (std::uint64_t{1} << 63))
        return mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mag);
    }
  }
  return number_to_double(n);
}

// Reads a record from an object by name or from an array by position. read_field gets an index
// into shape.keys and must consume exactly one value. It is not called for an absent field, so an
// optional one keeps what the caller put there.
void PullReader::read_record(const RecordShape& shape,
                             const std::function<void(std::size_t)>& read_field) {
  const std::size_t n = shape.keys.size();
  int c = peek();
  if (c == '{') {
    enter();
    std::uint32_t seen = 0;  // records have at most 32 fields
    std::string key;
    for (bool first = true; object_next(first, key); first = false) {
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i)
        if (shape.keys[i] == key) index = i;
      if (index == n) {
        if (shape.deny_unknown)
          data(fmt::format("unknown field `{}`, expected one of {}", key, list_names(shape.keys)));
        skip_value();
        continue;
      }
      // With caller_refuses_duplicates set, read_field runs again for a repeated name.
      if ((seen & (1u << index)) && !shape.caller_refuses_duplicates)
        data(fmt::format("duplicate field `{}`", key));
      seen |= 1u << index;
      read_field(index);
    }
    leave();
    for (std::size_t i = 0; i < n; ++i)
      if (shape.required[i] && !(seen & (1u << i)))
        data(fmt::format("missing field `{}`", shape.keys[i]));
    return;
  }
  if (c == '[') {
    enter();
    // An empty positional_required means that arrays need the same fields as objects.
    const auto needed = shape.positional_required.empty() ? shape.required : shape.positional_required;
    for (std::size_t i = 0; i < n; ++i) {
      if (!array_next(i == 0)) {
        // The length named is the index of the first required field without an element: with four
        // fields, only the third required, an array of one gives 2. If only optional fields are
        // left, the short array is accepted.
        for (std::size_t j = i; j < n; ++j)
          if (j < needed.size() && needed[j])
            data(fmt::format("invalid length {}, expected {}", j, shape.positional));
        leave();
        return;
      }
      read_field(i);
    }
    c = peek();
    if (c == ']') {
      ++pos_;
      leave();
      return;
    }
    // A Value source counts every element, so three fields and five elements give length 5;
    // otherwise reading fails at the first extra one.
    if (source_ == JsonSource::Value) {
      std::size_t length = n;
      while (array_next(false)) {
        skip_value();
        ++length;
      }
      data(fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    if (c == -1) eof("EOF while parsing a list");
    if (c != ',') syntax("expected `,` or `]`");
    ++pos_;
    if (peek() == ']') syntax("trailing comma");
    syntax("trailing characters");
  }
  if (c == -1) eof("EOF while parsing a value");
  invalid_type(shape.expecting);
}

// read_element must consume exactly one element, or the next array_next trips over the rest.
void PullReader::read_sequence(const std::function<void()>& read_element) {
  if (peek() != '[') invalid_type("a sequence");
  enter();
  for (bool first = true; array_next(first); first = false) read_element();
  leave();
}

// Names arrive in input order, and repeated ones are passed on too. key may be moved from, as
// object_next assigns it anew before the next call.
void PullReader::read_map(const std::function<void(std::string name)>& read_member) {
  if (peek() != '{') invalid_type("a map");
  enter();
  std::string key;
  for (bool first = true; object_next(first, key); first = false) read_member(std::move(key));
  leave();
}

Result<nlohmann::json, JsonReadError> parse_json_value(std::string_view text) {
  return run_reader<nlohmann::json>(text, [](PullReader& r) { return r.read_value(); });
}

// Measures nesting without parsing or recursion and stops at the first bracket past the limit:
// [[1]] with limit 1 gives true at the second. Both bracket kinds share one count and need not
// match, so false says nothing about validity.
bool nests_deeper_than(std::string_view bytes, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : bytes) {
    if (in_string) {
      // A backslash covers the one byte after it, so an escaped quote does not end the string and
      // let its brackets be counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, so a stray closing bracket cannot wrap the unsigned count.
      --depth;
    }
  }
  return false;
}

}  // namespace tavro::support
