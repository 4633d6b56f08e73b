/*
 * Strict UTF-8 decoding and the text helpers built on it. next_code_point is the core: the
 * scanning loops rely on it moving pos forward on failure as well as success, so malformed input
 * can't stall them. The helpers differ in how they treat bad bytes: some replace them, some count
 * or skip them, and some stop or refuse.
 */
#include "tavro/support/text.hpp"

namespace tavro::support {

// Needs pos < s.size(). On failure pos stops at the first byte that doesn't fit, so in E2 82 41
// the first two bytes are one error and 41 is then read as "A".
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // Limits for the second byte only. Raising lo after E0 and F0 refuses overlong forms, and
  // lowering hi after F4 keeps the result at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < len; ++k, ++i) {
    if (i >= s.size()) { pos = i; return std::nullopt; }
    const unsigned char b = byte(i);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) { pos = i; return std::nullopt; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) { ++pos; continue; }
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

// Does not check cp, so the caller must pass a valid code point, not a surrogate or a value above
// U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (auto cp = next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

// A malformed stretch counts once, so the result equals the count for the text to_valid_utf8 would
// return.
std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++n;
  }
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    auto cp = next_code_point(text, p);
    if (!cp || !is_white_space(*cp)) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t p = start;
    auto cp = next_code_point(text, p);
    // The sequence must decode and end exactly at end; otherwise the tail is malformed and
    // trimming stops, leaving those bytes in place.
    if (!cp || p != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Unset, malformed and blank values are off, as are the four words below in any ASCII case: " OFF
// " is off, while "yes" or "2" is on.
bool switch_is_on(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return false;
  std::string v(trim_white_space(*value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !v.empty() && v != "0" && v != "no" && v != "off" && v != "false";
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (cp && is_white_space(*cp)) return true;
  }
  return false;
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const std::string valid = to_valid_utf8(text);
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto cp = next_code_point(valid, pos);
    if (!cp) continue;
    switch (*cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (*cp < 32 || (*cp >= 127 && *cp <= 159)) {
          out += "\\u{";
          if (*cp >= 16) out += kHex[*cp >> 4];
          out += kHex[*cp & 0xF];
          out += '}';
        } else {
          append_utf8(out, *cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tavro::support
