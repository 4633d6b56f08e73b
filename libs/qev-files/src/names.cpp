/*
 * Turns a file name offered by a peer into one that can be used in a local folder, and finds a
 * free variant when that name is in use. The offered text first loses its invisible characters,
 * then absolute and traversing paths are refused, and just the last path part goes on to be
 * cleaned, prefixed and shortened. If nothing is left, a name is built from the transfer id.
 * Lengths are in bytes of UTF-8, so cuts are moved back to character boundaries.
 */
#include "qev/files/names.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tavro/support/text.hpp"

namespace qev::files {

namespace ts = tavro::support;

namespace {

// Control characters and code points that draw nothing or reorder the text around them, such as
// 0x202E, which can make a shown name differ from the stored one.
bool is_dropped(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

// Ill-formed bytes cannot be part of a name; they go with the invisible characters.
std::string drop_invisible(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::optional<char32_t> cp = ts::next_code_point(in, pos);
    if (cp && !is_dropped(*cp)) ts::append_utf8(out, *cp);
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Spaces do not hide the dots: "..", ". ." and "..." count, while a single "." or an empty part
// does not.
bool is_traversal_part(std::string_view part) {
  std::size_t dots = 0;
  for (char c : part) {
    if (c == '.') ++dots;
    else if (c != ' ') return false;
  }
  return dots >= 2;
}

// White space from the start; white space and "." from the end.
std::string trim_name(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    std::optional<char32_t> cp = ts::next_code_point(s, next);
    if (!cp || !ts::is_white_space(*cp)) break;
    pos = next;
  }
  s.remove_prefix(pos);
  // Walk forward remembering where the trailing run of trimmable characters starts.
  std::size_t keep = 0;
  pos = 0;
  while (pos < s.size()) {
    std::optional<char32_t> cp = ts::next_code_point(s, pos);
    // For "a. b. " keep becomes 1 after "a" and 4 after "b", so the inner dot stays and the result
    // is "a. b".
    if (!cp || (!ts::is_white_space(*cp) && *cp != U'.')) keep = pos;
  }
  return std::string(s.substr(0, keep));
}

// Every leading ".", "-" and white space: no run of them may leave a hidden
// file or a name that reads as an option ("...bashrc", "- -rf").
std::string strip_leading_marks(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    std::optional<char32_t> cp = ts::next_code_point(s, next);
    if (!cp || (*cp != U'.' && *cp != U'-' && !ts::is_white_space(*cp))) break;
    pos = next;
  }
  return std::string(s.substr(pos));
}

std::string shorten(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  NameParts parts = split_extension(name);
  // The stem alone is cut and the extension stays whole. The subtraction relies on
  // kMaxExtensionBytes being no larger than kMaxNameBytes.
  std::string out(cut_to_boundary(parts.stem, kMaxNameBytes - parts.extension.size()));
  out += parts.extension;
  return out;
}

}  // namespace

// Steps back while the byte at the cut is a UTF-8 continuation byte, so the result may be shorter
// than max: "aé" has 3 bytes, and cutting it at 2 gives "a".
std::string_view cut_to_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

NameParts split_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".bashrc" is all stem. The dot counts towards the
  // extension's length, and an ending that is too long stays in the stem.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  NameParts parts = split_extension(name);
  std::string suffix = "-" + std::to_string(n);
  // The inner min keeps the unsigned subtraction from wrapping; the stem then gets no room at all.
  std::size_t room = kMaxNameBytes - std::min(kMaxNameBytes, suffix.size() + parts.extension.size());
  std::string out(cut_to_boundary(parts.stem, room));
  out += suffix;
  out += parts.extension;
  return out;
}

// Doubles the number until one is free, then bisects between the last taken and the first free
// one. With 1 to 5 taken it probes 1, 2, 4, 8, 6, 5 and returns 6. If the taken numbers have gaps,
// the result is still free but may not be the lowest.
std::optional<unsigned> free_name_number(const std::function<bool(unsigned)>& taken,
                                         unsigned limit) {
  if (limit == 0) return std::nullopt;
  if (!taken(1)) return 1u;
  unsigned lo = 1;  // taken
  unsigned hi = 0;  // free
  // Jumping to limit keeps step * 2 from overflowing and makes limit the last probe: for 10 the
  // steps are 2, 4, 8, 10.
  for (unsigned step = 2;; step = step > limit / 2 ? limit : step * 2) {
    const unsigned n = std::min(step, limit);
    if (!taken(n)) {
      hi = n;
      break;
    }
    if (n == limit) return std::nullopt;
    lo = n;
  }
  while (hi - lo > 1) {
    const unsigned mid = lo + (hi - lo) / 2;
    if (taken(mid))
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

std::string short_id_name(const Tid& tid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "datei-";
  for (std::size_t i = 0; i < 3; ++i) {
    out += kHex[tid[i] >> 4];
    out += kHex[tid[i] & 0xF];
  }
  return out;
}

bool is_reserved_device_name(std::string_view name) {
  // Just the text before the first dot counts, without trailing spaces, so "nul .txt" is reserved
  // too.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (ts::code_point_count(base) < 3) return false;
  std::string up;
  for (char c : base) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (up == fixed) return true;
  if (up.size() < 4) return false;
  std::string_view head = std::string_view(up).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view tail = std::string_view(up).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

ts::Result<SanitizedName, NameError> sanitize_file_name(std::string_view offered, const Tid& tid) {
  // Must come before the path checks, or an invisible character in front of "/" would hide an
  // absolute path.
  std::string s = drop_invisible(offered);
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return ts::err(NameError::Absolute);
  if (s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0])) return ts::err(NameError::Absolute);

  std::size_t start = 0;
  std::string_view last;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      std::string_view part = std::string_view(s).substr(start, i - start);
      if (is_traversal_part(part)) return ts::err(NameError::Traversal);
      last = part;
      start = i + 1;
    }
  }
  std::string name(last);
  for (char& c : name)
    if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
  name = trim_name(name);

  // The steps affect each other: the added "_" can push the name over the limit, and a cut can
  // expose a trailing dot or space. The second pass applies the rules again to the result.
  for (int pass = 0; pass < 2; ++pass) {
    name = strip_leading_marks(name);
    if (is_reserved_device_name(name)) name.insert(0, "_");
    name = shorten(name);
    name = trim_name(name);
  }

  SanitizedName out;
  // Reached for "docs/" as well, since the part after the last separator is empty.
  if (name.empty()) {
    out.name = short_id_name(tid);
    out.generated = true;
    out.changed = true;
  } else {
    out.changed = name != offered;
    out.name = std::move(name);
  }
  return out;
}

}  // namespace qev::files
