#pragma once
// UTF-8 and Unicode White_Space helpers shared by every text rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::support {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD (maximal subpart rule).
std::string to_valid_utf8(std::string_view text);

// Decodes one code point at `pos`, advancing it; nullopt on an ill-formed sequence
// (pos then advances past the maximal ill-formed subpart).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Number of code points in well-formed UTF-8.
std::size_t code_point_count(std::string_view text);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Removes White_Space characters from both ends; ill-formed bytes are not space.
std::string_view trim_white_space(std::string_view text);

// An on/off switch in the environment, `value` as it is given (nothing when
// unset): on when it is well-formed text that, trimmed of White_Space and with
// ASCII letters lowered, is neither empty nor "0", "no", "off" or "false". A
// value that is not text counts as unset.
bool switch_is_on(std::optional<std::string_view> value);

// True when some character of the text has the White_Space property.
bool contains_white_space(std::string_view text);

// The debug quoting of a text: in double quotes, with \" \\ \n \r \t and \u{..}
// escapes for the other control characters; ill-formed bytes become U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace tavro::support
