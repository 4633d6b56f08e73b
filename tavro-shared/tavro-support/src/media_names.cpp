/*
 * Decides whether a string may serve as a media app, version or file name. The three public checks
 * share media_segment, which sets the length and first-character rules, and each passes its own
 * set of allowed ASCII characters; no set holds a slash or backslash.
 */
#include "tavro/support/media_names.hpp"

#include <algorithm>

namespace tavro::support {

namespace {

bool media_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool media_segment(std::string_view s, bool (*allowed)(char)) {
  return !s.empty() && s.size() <= kMaxMediaNameBytes && s.front() != '.' &&
         std::all_of(s.begin(), s.end(), allowed);
}

// Only a is lowered, so b must already be lower case. Sizes are compared first because std::equal
// reads b for the full length of a.
bool media_ext_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

}  // namespace

bool valid_media_app(std::string_view app) {
  return media_segment(app, [](char c) { return c >= 'a' && c <= 'z'; });
}

// At least one dot is required and two in a row are refused: "1.2-b" passes, "12" and "1..2" do
// not.
bool valid_media_version(std::string_view version) {
  return media_segment(version, [](char c) { return media_alnum(c) || c == '-' || c == '.'; }) &&
         version.find('.') != std::string_view::npos &&
         version.find("..") == std::string_view::npos;
}

bool valid_media_file(std::string_view file) {
  if (!media_segment(file,
                     [](char c) { return media_alnum(c) || c == '-' || c == '.' || c == '_'; }))
    return false;
  // Only the part after the last dot counts, so "a.PNG" passes and "a.png.txt" fails.
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = file.substr(dot + 1);
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp", "mp4", "webm"})
    if (media_ext_equal(ext, known)) return true;
  return false;
}

}  // namespace tavro::support
