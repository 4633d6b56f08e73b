/*
 * Converts the case of whole texts by the full Unicode rules, with a short path for pure ASCII
 * that needs no ICU. Other text goes through to_icu, is mapped there and returns through to_utf8.
 */
#include "unicode_case.hpp"
#include "qev/core/unicode_case.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tavro/support/text.hpp"
#include "wipe.hpp"

namespace qev::core::impl {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The texts may be invite codes, so our own copies are wiped after use.
icu::UnicodeString to_icu(std::string_view text) {
  std::string repaired = tavro::support::to_valid_utf8(text);
  auto out = icu::UnicodeString::fromUTF8(
      icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
  // ICU has made its own UTF-16 copy by now, so wiping this one doesn't affect the result.
  wipe(repaired);
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  // At most three bytes per UTF-16 unit, so appending never reallocates.
  out.reserve(static_cast<std::size_t>(text.length()) * 3);
  text.toUTF8String(out);
  return out;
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
  // The root locale keeps the result independent of the user's language; Turkish rules would map
  // "i" differently. The length may change: "straße" becomes "STRASSE".
  return to_utf8(to_icu(text).toUpper(icu::Locale::getRoot()));
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return to_utf8(to_icu(text).toLower(icu::Locale::getRoot()));
}

}  // namespace qev::core::impl

namespace qev::core {

std::string lower_case_full(std::string_view text) { return impl::to_lower_full(text); }

}  // namespace qev::core
