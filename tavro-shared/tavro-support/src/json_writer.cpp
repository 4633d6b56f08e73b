/*
 * Builds JSON text by appending to out_, with a stack that holds, for each open container, whether
 * it is an array and whether its first item is still to come. In an array the comma and line break
 * come from before_value; in an object they come from key, so a member is a key followed by one
 * value. The caller must keep that order and balance each begin with its end. Text or numbers that
 * can't be written as given may set failed_ while output carries on, so success is judged at the
 * end.
 */
#include "tavro/support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "tavro/support/encoding.hpp"
#include "tavro/support/text.hpp"

namespace tavro::support {

namespace {

// Shortest round-trip form (of the value's own width); whole numbers keep
// ".0"; exponent form beyond 1e21 and below 1e-5, as the file has always been
// written.
template <class F>
bool append_number(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  // Zero is handled apart because the digit logic below would lose nothing but its sign is only
  // visible through signbit, as -0.0 == 0.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return true;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The scientific text is split into bare digits and a power of ten. 1.5 arrives as "1.5e+00",
  // giving digits "15", exp 0 and kk 1, where kk is how many digits stand before the decimal
  // point.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  const int kk = exp + 1;
  // All digits lie before the point: 100 has digits "1" and kk 3, so two zeros are added and
  // "100.0" results. 1e20 has kk 21 and is still written out; 1e21 has kk 22 and takes the
  // exponent form.
  if (kk >= len && kk <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return true;
}

}  // namespace

void JsonWriter::new_line(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * options_.indent, ' ');
}

// Needs an open container, since it reads the top of the stack. Clearing first here also tells
// close that the container has content.
void JsonWriter::next_item() {
  if (!stack_.back().first) out_ += ',';
  stack_.back().first = false;
  if (options_.indent != 0) new_line(stack_.size());
}

// A value in an object gets no separator here because key has already written it; a value at the
// root has none.
void JsonWriter::before_value() {
  if (!stack_.empty() && stack_.back().array) next_item();
}

void JsonWriter::close(char bracket) {
  // Read before the pop, which discards the entry. The line break comes after the pop so that the
  // bracket is indented at the parent's depth; an empty container stays "{}" or "[]".
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (options_.indent != 0 && !empty) new_line(stack_.size());
  out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  next_item();
  write_escaped(k);
  out_ += options_.indent != 0 ? ": " : ":";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  write_escaped(s);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    failed_ = true;
    // The digit keeps the text well formed after the separator or key already written; failed_ is
    // what marks it as wrong.
    out_ += '0';
    return *this;
  }
  // Shortest text that reads back to the same double.
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::f64_with_fraction(double v) {
  before_value();
  return unless_written(append_number(out_, v));
}

JsonWriter& JsonWriter::f32_with_fraction(float v) {
  before_value();
  return unless_written(append_number(out_, v));
}

JsonWriter& JsonWriter::unless_written(bool written) {
  if (!written) {
    failed_ = true;
    out_ += '0';
  }
  return *this;
}

// Walks the tree recursively, so call depth follows nesting depth. Binary and discarded values
// have no JSON form here and are written as null.
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case T::array:
      begin_array();
      for (const auto& element : v) value(element);
      return end_array();
    case T::string: return string(v.get_ref<const std::string&>());
    case T::boolean: return boolean(v.get<bool>());
    case T::number_integer: return i64(v.get<std::int64_t>());
    case T::number_unsigned: return u64(v.get<std::uint64_t>());
    case T::number_float: return number_or_null(v.get<double>());
    case T::null:
    case T::discarded:
    case T::binary: break;
  }
  return null();
}

void JsonWriter::write_escaped(std::string_view s) {
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII is copied a run at a time; the run stops at control bytes, quotes, backslashes
    // and anything from 0x80 up.
    std::size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    out_.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      // A well-formed sequence is copied unchanged. For a malformed one, i has moved past the bad
      // bytes, which become one U+FFFD or are dropped with failed_ set.
      if (!next_code_point(s, i)) {
        if (i == start) ++i;
        if (options_.replace_invalid_text)
          out_ += "\xEF\xBF\xBD";
        else
          failed_ = true;
        continue;
      }
      out_.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case 0x08: out_ += "\\b"; break;
      case 0x09: out_ += "\\t"; break;
      case 0x0A: out_ += "\\n"; break;
      case 0x0C: out_ += "\\f"; break;
      case 0x0D: out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          append_hex_byte(out_, c);
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

}  // namespace tavro::support
