/*
 * Converts dates stored in SQLite columns into Instants. stored_value lifts a column into a
 * variant, and parse_timestamp picks the route by type: numbers are seconds since the Unix epoch,
 * and text goes through parse_timestamp_text and its Cursor. Each route ends in from_parts, which
 * checks the range. Failures are empty optionals until read_timestamp_column turns them into
 * errors.
 */
#include "tavro/graph/timestamp.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tavro/support/text.hpp"

namespace tavro::graph {
namespace {
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Seconds = std::chrono::sys_seconds;

// Whole seconds that still fit an Instant together with any fraction.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
// The quotient above is 9223372036, less one 9223372035, which leaves room for 999999999 more
// nanoseconds. The range runs from 1677 to 2262.
constexpr std::int64_t kMinSeconds = -kMaxSeconds;

// nanos always counts forward, for negative seconds too: -1.25 is passed as -2 and 750000000.
std::optional<Instant> from_parts(std::int64_t secs, std::int64_t nanos) {
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
  return Instant(seconds(secs)) + nanoseconds(nanos);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Moves only forward, and a failed eat, digits or fraction leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  std::optional<char> peek() const {
    return done() ? std::nullopt : std::optional<char>(text_[pos_]);
  }
  bool eat(char c) {
    // At the end peek is empty and equals no character, so this also covers running out of text.
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  std::optional<int> digits(std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (text_.size() - pos_ < n) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return value;
  }
  // One or more digits after a dot, as nanoseconds; digits past the ninth are
  // read and dropped.
  std::optional<std::int64_t> fraction() {
    std::int64_t nanos = 0;
    std::size_t count = 0;
    while (!done() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions: ".25" reads as 25 with count 2, and seven more factors of ten give
    // 250000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// date.ok() refuses days such as 30 February, and second 60 is refused as well. The offset is
// subtracted to reach UTC, so 12:00 at +02:00 becomes 10:00, and the result may fall on another
// day.
std::optional<Instant> combine(std::chrono::year_month_day date, TimeOfDay t, int offset_minutes) {
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  const std::int64_t day_secs = Seconds(std::chrono::sys_days(date)).time_since_epoch().count();
  const std::int64_t secs = day_secs + t.hour * 3600 + t.minute * 60 + t.second -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  return from_parts(secs, t.nanos);
}
}  // namespace

StoredValue stored_value(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::Integer:
      return row.column_int64(column);
    case ColumnType::Float:
      return row.column_double(column);
    case ColumnType::Text:
      return row.column_text(column).value_or(std::string());
    // Blobs are treated like NULL and so never parse as a date.
    case ColumnType::Blob:
    case ColumnType::Null:
      break;
  }
  return std::monostate{};
}

// Accepts a date alone, or a date with hours and minutes, optionally seconds and a fraction. Text
// without an offset is taken as UTC. An offset needs seconds before it, so "2024-05-01T10:30Z" is
// refused.
std::optional<Instant> parse_timestamp_text(std::string_view text) {
  if (!support::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);

  Cursor in(text);
  const auto year = in.digits(4);
  if (!year || !in.eat('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.eat('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day) return std::nullopt;
  // Month 13 can be built here without harm; combine rejects it through ok().
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (in.done()) return combine(date, {}, 0);

  // ' ' and 'T' serve every form; 't' only RFC 3339, which needs an offset.
  const auto sep = in.peek();
  if (sep != ' ' && sep != 'T' && sep != 't') return std::nullopt;
  in.eat(*sep);
  TimeOfDay t;
  const auto hour = in.digits(2);
  if (!hour || !in.eat(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute) return std::nullopt;
  t.hour = *hour;
  t.minute = *minute;
  if (in.done()) return sep == 't' ? std::nullopt : combine(date, t, 0);
  if (!in.eat(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second) return std::nullopt;
  t.second = *second;
  if (in.eat('.')) {
    const auto nanos = in.fraction();
    if (!nanos) return std::nullopt;
    t.nanos = *nanos;
  }
  if (in.done()) return sep == 't' ? std::nullopt : combine(date, t, 0);

  int offset = 0;
  if (in.eat('Z') || in.eat('z')) {
    offset = 0;
  } else {
    const auto sign = in.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    in.eat(*sign);
    const auto oh = in.digits(2);
    if (!oh || !in.eat(':')) return std::nullopt;
    const auto om = in.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330, which combine subtracts,
    // adding five and a half hours.
    offset = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  }
  // Anything left after the offset refuses the whole text.
  if (!in.done()) return std::nullopt;
  return combine(date, t, offset);
}

std::optional<Instant> parse_timestamp(const StoredValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return from_parts(*i, 0);
  if (const auto* d = std::get_if<double>(&value)) {
    // NaN and infinities must go before the integer conversions, whose result would be undefined.
    if (!std::isfinite(*d)) return std::nullopt;
    // floor instead of truncation keeps the fraction from going negative: -1.25 gives -2 and 0.75.
    const double whole = std::floor(*d);
    if (whole < static_cast<double>(kMinSeconds) || whole > static_cast<double>(kMaxSeconds))
      return std::nullopt;
    auto nanos = static_cast<std::int64_t>(std::llround((*d - whole) * 1e9));
    if (nanos < 0) nanos = 0;
    // Rounding can reach a full second: a fraction of 0.9999999999 rounds to 1000000000, which is
    // held at the last nanosecond instead of carried.
    if (nanos > 999'999'999) nanos = 999'999'999;
    return from_parts(static_cast<std::int64_t>(whole), nanos);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return parse_timestamp_text(*s);
  return std::nullopt;
}

// Reports a value that cannot be decoded as a database error, so callers handle one error type.
GraphError column_error(std::string text) {
  return GraphError::database(SqliteError{SQLITE_MISMATCH, std::move(text)});
}

// For required dates: a missing column, NULL, a blob and unreadable text are all errors.
GraphResult<Instant> read_timestamp_column(const Statement& row, std::string_view name) {
  const auto column = row.column_index(name);
  if (!column) return support::err(column_error("no column named " + std::string(name)));
  if (auto instant = parse_timestamp(stored_value(row, *column))) return *instant;
  return support::err(column_error("column " + std::string(name) + " is not a date"));
}

}  // namespace tavro::graph
