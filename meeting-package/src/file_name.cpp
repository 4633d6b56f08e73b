#include <unicode/uchar.h>

#include <array>
#include <string>
#include <vector>

#include "qev/meeting_package/package.hpp"
#include "tavro/support/text.hpp"

namespace qev::meeting_package {

namespace {

bool blanked(char32_t cp) {
  static constexpr std::u32string_view kForbidden = U"/\\?%*|<>:\"";
  if (kForbidden.find(cp) != std::u32string_view::npos) return true;
  if (tavro::support::is_white_space(cp)) return true;
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool is_reserved_device(std::string_view part) {
  std::string upper(part);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain)
    if (upper == name) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string meeting_file_stem(std::string_view title) {
  // A title is outside text: ill-formed bytes become U+FFFD first.
  const std::string valid = tavro::support::to_valid_utf8(title);
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t at = pos;
    auto cp = tavro::support::next_code_point(valid, pos);
    if (cp && blanked(*cp)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    piece.append(valid, at, pos - at);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));

  std::string stem;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) stem += '-';
    stem += pieces[i];
  }
  // Keep the first 150 characters.
  std::size_t count = 0;
  pos = 0;
  while (pos < stem.size() && count < kFileStemLimit) {
    tavro::support::next_code_point(stem, pos);
    ++count;
  }
  stem.resize(pos);
  while (!stem.empty() && stem.back() == '.') stem.pop_back();

  std::size_t dot = stem.find('.');
  std::size_t front = dot == std::string::npos ? stem.size() : dot;
  if (is_reserved_device(std::string_view(stem).substr(0, front))) stem.insert(front, "_");
  if (stem.empty()) stem = "Meeting";
  return stem;
}

std::string meeting_file_name(std::string_view title) { return meeting_file_stem(title) + ".gofa"; }

}  // namespace qev::meeting_package
