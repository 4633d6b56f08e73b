/*
 * Parses, prints and orders semantic versions. parse_version peels the text from the right, first
 * build metadata, then pre-release, and what remains must be three plain numbers. compare walks
 * the same parts from the left and also orders build metadata, which SemVer itself leaves out of
 * precedence. Parser and comparison share split_dots and is_digits, and the comparison relies on
 * the parser having refused empty identifiers and pre-release numbers with leading zeros.
 */
#include "qev/updater/semver.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace qev::updater {
namespace {

using tavro::support::err;

// Empty text is not a number, so the empty middle part of \"1..3\" is refused by the parser.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The result has at least one element: empty text gives one empty view, and \"a.\" gives \"a\" and
// an empty one. The views point into s and live no longer than its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Checks dot-separated identifiers; numeric ones may not have leading zeros in a pre-release.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  // Since split_dots yields an empty part for empty text, a bare \"1.0.0-\" or \"1.0.0+\" fails
  // here. An empty pre or build in a parsed Version therefore means that it was absent.
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

// Removes a whole run of the letter: \"vv1.2.3\" becomes \"1.2.3\". A capital V stays.
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

tavro::support::Result<Version, std::string> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // Build metadata has to go first because it may contain a dash: in \"1.0.0+a-b\" the dash
  // belongs to the build, not to a pre-release.
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(build, false)) return err(fmt::format("invalid build metadata in version `{}`", text));
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so \"1.0.0-a-b\" has the pre-release \"a-b\".
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return err(fmt::format("invalid pre-release in version `{}`", text));
    v.pre = std::string(pre);
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3)
    return err(fmt::format("version `{}` must have three numbers MAJOR.MINOR.PATCH", text));
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = parts[i];
    if (!is_digits(p)) return err(fmt::format("invalid number `{}` in version `{}`", p, text));
    if (p.size() > 1 && p[0] == '0') return err(fmt::format("leading zero in number `{}` of version `{}`", p, text));
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    // With digits already checked, what can fail is the range: 18446744073709551616 is one more
    // than 64 bits hold.
    if (ec != std::errc() || end != p.data() + p.size())
      return err(fmt::format("number `{}` of version `{}` is too large", p, text));
  }
  return v;
}

tavro::support::Result<Version, std::string> parse_version_lenient(std::string_view text) {
  return parse_version(strip_leading_v(text));
}

std::string to_text(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

namespace {

// Identifier lists by SemVer precedence: numeric below alphanumeric, numbers by value.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xs = split_dots(a), ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = is_digits(xs[i]), yn = is_digits(ys[i]);
    if (xn && yn) {
      // Without leading zeros, more digits means a larger number, so \"10\" beats \"9\" with no
      // conversion and numbers of any length work. Equal lengths compare correctly as text.
      if (xs[i].size() != ys[i].size()) return xs[i].size() <=> ys[i].size();
      if (auto c = xs[i].compare(ys[i]); c != 0) return c <=> 0;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = xs[i].compare(ys[i]); c != 0) {
      return c <=> 0;
    }
  }
  // When all shared identifiers are equal the longer list wins: beta.1 comes after beta.
  return xs.size() <=> ys.size();
}

}  // namespace

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc.1 is less than 1.0.0. If both are empty, the
  // next comparison sees two equal lists.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata: none sorts first, then by identifiers.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace qev::updater
