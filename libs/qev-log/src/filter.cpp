/*
 * Turns a comma-separated list of levels and target=level items into a filter, and answers whether
 * an event passes it. Parsing sorts the directives longest target first, so the lookup can stop at
 * the first prefix that matches. The same levels are also condensed into one bit per level, which
 * log.cpp merges into the process-wide mask.
 */
#include "qev/log/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "tavro/support/text.hpp"

namespace qev::log {
namespace {
// One above the value for "error", so as a minimum it lets none of the values 0 to 4 pass and adds
// no bit to the mask.
constexpr std::uint8_t kOff = 5;

std::optional<std::uint8_t> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}
}  // namespace

Filter Filter::info() { return Filter(); }

Filter Filter::everything() {
  Filter f;
  f.default_min_ = 0;
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  // The test is <= so that start ends the loop only once it has moved past the end: for "info",
  // comma is 4 and start becomes 5.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;  // "debug," has an empty last item
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.default_min_ = *level;
    } else {
      const std::string_view target = trim_ascii(item.substr(0, eq));
      auto level = parse_level(trim_ascii(item.substr(eq + 1)));
      // One bad item rejects the whole text. "net=" fails on its empty level and "=debug" on its
      // empty target.
      if (!level || !valid_target(target)) return std::nullopt;
      // A target named twice keeps its last level.
      auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
      if (it != f.directives_.end()) it->min_level = *level;
      else f.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  // Text made only of commas and blanks holds no item and counts as a failure, not as an empty
  // filter.
  if (!any) return std::nullopt;
  // With "net=warn,net.ice=debug", net.ice comes first, so a debug event from net.ice passes
  // although net alone would refuse it.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv("QEV_LOG");
  if (v == nullptr || !tavro::support::is_valid_utf8(v)) return info();
  auto f = parse(v);
  return f ? std::move(*f) : info();
}

bool Filter::allows(std::string_view target, Level level) const noexcept {
  const auto lv = static_cast<std::uint8_t>(level);
  for (const Directive& d : directives_) {  // longest first
    // The first match decides even when it refuses; the default level is then not consulted.
    if (target.substr(0, d.target.size()) == d.target) return lv >= d.min_level;
  }
  return lv >= default_min_;
}

// The mask is the union over all targets, so a set bit means only that some target may pass and
// allows() must still decide. With a default of 2 and one directive at 1, bits 1 to 4 are set.
std::uint8_t Filter::level_mask() const noexcept {
  std::uint8_t lowest = default_min_;
  for (const Directive& d : directives_) lowest = std::min(lowest, d.min_level);
  std::uint8_t mask = 0;
  for (std::uint8_t l = lowest; l < kOff; ++l) mask |= static_cast<std::uint8_t>(1u << l);
  return mask;
}

}  // namespace qev::log
