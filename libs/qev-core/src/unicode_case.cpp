#include "unicode_case.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tavro/support/text.hpp"

namespace qev::core::impl {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString to_icu(std::string_view text) {
  const std::string repaired = tavro::support::to_valid_utf8(text);
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  to_icu(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  to_icu(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace qev::core::impl
