/*
 * Resolves where the suite's shared data lives and converts app names, URNs and timestamps to
 * text, the first two also back from it. The path functions just join names onto the container
 * path; ensure_container is the one that touches the disk. The environment is read again at each
 * call of container_dir, so a changed variable takes effect at once.
 */
#include "tavro/graph/container.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "fs.hpp"

namespace tavro::graph {
namespace fs = std::filesystem;
using support::err;
using support::Ok;

namespace {
// The position here is the numeric value of the SuiteApp enumerator, in both directions, so
// reordering this array changes the meaning of stored texts.
constexpr std::array<std::string_view, 5> kAppTexts = {"gofa", "skav", "tirsk", "core", "qev"};
constexpr std::string_view kUrnPrefix = "tavro:";
}  // namespace

std::string_view text(SuiteApp app) {
  const auto i = static_cast<std::size_t>(app);
  return i < kAppTexts.size() ? kAppTexts[i] : std::string_view("qev");
}

std::optional<SuiteApp> parse_suite_app(std::string_view t) {
  for (std::size_t i = 0; i < kAppTexts.size(); ++i) {
    if (kAppTexts[i] == t) return static_cast<SuiteApp>(i);
  }
  return std::nullopt;
}

// Takes the parts unchecked. A type of "a/b" with id "c" would be read back by parse as type "a"
// and id "b/c".
Urn Urn::make(SuiteApp app, std::string_view type, std::string_view id) {
  return Urn{app, std::string(type), std::string(id)};
}

// Only the first two slashes separate, so the id may hold more: tavro:core/note/a/b gives type
// "note" and id "a/b". An unknown app, an empty type or an empty id gives none.
std::optional<Urn> Urn::parse(std::string_view t) {
  if (t.size() <= kUrnPrefix.size() || !t.starts_with(kUrnPrefix)) return std::nullopt;
  const std::string_view rest = t.substr(kUrnPrefix.size());
  const auto slash1 = rest.find('/');
  if (slash1 == std::string_view::npos) return std::nullopt;
  const auto app = parse_suite_app(rest.substr(0, slash1));
  if (!app) return std::nullopt;
  const std::string_view after = rest.substr(slash1 + 1);
  const auto slash2 = after.find('/');
  if (slash2 == std::string_view::npos || slash2 == 0) return std::nullopt;
  const std::string_view id = after.substr(slash2 + 1);
  if (id.empty()) return std::nullopt;
  return Urn{*app, std::string(after.substr(0, slash2)), std::string(id)};
}

std::string Urn::text() const {
  std::string out(kUrnPrefix);
  out += graph::text(app);
  out += '/';
  out += type;
  out += '/';
  out += id;
  return out;
}

std::optional<fs::path> default_container_root() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored as if it were unset, and HOME is tried next.
  if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "tavro";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".local" / "share" / "tavro";
}

GraphResult<Container> container_dir() {
  const char* env = std::getenv("TAVRO_CONTAINER_DIR");
  // An empty variable counts as unset. A relative path is accepted here, unlike in the default
  // root.
  if (env != nullptr && env[0] != '\0') return Container{fs::path(env)};
  auto root = default_container_root();
  if (!root) return err(GraphError::container_unavailable());
  return Container{std::move(*root)};
}

GraphResult<void> ensure_container(const Container& container) {
  auto made = impl::create_private_dirs(container.path);
  if (!made) return err(GraphError::io_error(std::move(made).error()));
  return Ok{};
}

fs::path core_db_path(const Container& c) {
  return c.path / "core.sqlite";
}
fs::path runtime_dir(const Container& c) {
  return c.path / "runtime";
}
fs::path projection_db_path(const Container& c, SuiteApp app) {
  return c.path / (std::string(text(app)) + ".projection.sqlite");
}
fs::path handoff_dir(const Container& c) {
  return c.path / "handoff" / "call";
}

namespace {
using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string format_year(int y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  // The width counts the sign, so -5 becomes -0005 and 12024 becomes +12024.
  return fmt::format("{:+05}", y);
}

std::string format_ms(std::chrono::sys_time<milliseconds> t) {
  // Flooring, not truncating, keeps the time of day non-negative before 1970: -1 ms falls on the
  // last day of 1969 at 23:59:59.999.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = t - day;
  const auto h = std::chrono::duration_cast<std::chrono::hours>(in_day);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(in_day - h);
  const auto s = std::chrono::duration_cast<seconds>(in_day - h - m);
  const auto ms = in_day - h - m - s;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                     format_year(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count(), ms.count());
}

bool year_in_range(std::chrono::sys_time<milliseconds> t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<days>(t)};
  return ymd.ok();
}
}  // namespace

std::string format_timestamp(Instant instant) {
  const auto whole = std::chrono::floor<seconds>(instant);
  const auto nanos = (instant - whole).count();
  const double t =
      static_cast<double>(whole.time_since_epoch().count()) + static_cast<double>(nanos) / 1e9;
  // The round trip through seconds since 2001 fixes the last bit of the double
  // the way the other applications of the suite round, so that values close to
  // a half millisecond come out the same everywhere.
  constexpr double kRef = 978'307'200.0;
  // Adding 0.5 and flooring below rounds to the nearest millisecond: 1.6 ms becomes about 2.1,
  // hence 2. A carry needs no extra care, because format_ms splits the rounded instant:
  // 23:59:59.9996 becomes 00:00:00.000 of the next day.
  const double x = ((t - kRef) + kRef) * 1000.0 + 0.5;
  const auto unrounded = std::chrono::floor<milliseconds>(instant);
  // Checked before the cast below, since converting a non-finite or too large double to an integer
  // is undefined. The fallback cuts down to the millisecond without rounding.
  if (!std::isfinite(x) || std::fabs(x) >= 9e15) return format_ms(unrounded);
  const auto rounded =
      std::chrono::sys_time<milliseconds>(milliseconds(static_cast<std::int64_t>(std::floor(x))));
  if (!year_in_range(rounded)) return format_ms(unrounded);
  return format_ms(rounded);
}

}  // namespace tavro::graph
