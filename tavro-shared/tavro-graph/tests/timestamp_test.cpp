/*
 * Checks how stored times are read: from text, integers and real numbers, from a named column of a
 * query, and back from what format_timestamp writes. The tables pair each accepted form with one
 * exact instant and list the values that must be refused. No store is needed; the column test uses
 * a database in memory.
 */
#include "tavro/graph/timestamp.hpp"

#include <gtest/gtest.h>

#include "tavro/graph/db.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono;

Instant at(int h, int m, int s, std::int64_t ns = 0) {
  return Instant(sys_days(2026y / March / 1) + hours(h) + minutes(m) + seconds(s)) +
         nanoseconds(ns);
}

TEST(ParseTimestamp, ReadsEveryStoredFormOfOneInstant) {
  const std::int64_t epoch = duration_cast<seconds>(at(8, 15, 0).time_since_epoch()).count();
  // Offsets are taken off to reach UTC: 09:15 at +01:00 and 05:45 at -02:30 both give 08:15.
  // Missing seconds count as zero, a bare date as midnight, and surrounding blanks are dropped.
  // Digits after the ninth are cut, so .1234567891 gives 123456789 ns. Numbers are seconds since
  // 1970; the fraction 0.25 is exact in a double, so it can be compared for equality.
  const struct {
    StoredValue value;
    Instant expected;
  } cases[] = {
      {std::string("2026-03-01 08:15:00"), at(8, 15, 0)},
      {std::string("2026-03-01 08:15:00.123"), at(8, 15, 0, 123'000'000)},
      {std::string("2026-03-01T08:15:00.5"), at(8, 15, 0, 500'000'000)},
      {std::string("2026-03-01T08:15:00"), at(8, 15, 0)},
      {std::string("2026-03-01T09:15:00+01:00"), at(8, 15, 0)},
      {std::string("2026-03-01t08:15:00.25Z"), at(8, 15, 0, 250'000'000)},
      {std::string("2026-03-01 05:45:00-02:30"), at(8, 15, 0)},
      {std::string("  2026-03-01 08:15\n"), at(8, 15, 0)},
      {std::string("2026-03-01T08:15"), at(8, 15, 0)},
      {std::string("2026-03-01"), at(0, 0, 0)},
      {std::string("2026-03-01 08:15:00.1234567891"), at(8, 15, 0, 123'456'789)},
      {epoch, at(8, 15, 0)},
      {static_cast<double>(epoch) + 0.25, at(8, 15, 0, 250'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_timestamp(c.value), c.expected) << c.value.index();
  }
}

TEST(ParseTimestamp, RefusesWhatIsNoTime) {
  const StoredValue cases[] = {
      std::string("01.03.2026"),
      std::string("2026-02-30"),
      std::string("2026-03-01 24:00:00"),
      std::string("2026-03-01t08:15:00"),  // 't' only with an offset
      std::string("2026-03-01 08:15:00+0100"),
      std::string("2026-03-01 08:15:00."),
      std::string("2026-03-01 08:15:00 trailing"),
      std::string("gestern"),
      std::string(""),
      std::string("2026-03-01 08:15:\xff"),
      std::monostate{},
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      std::int64_t{400'000'000'000},  // beyond the instants we can hold
      1e300,
  };
  // The number printed on failure is the index of the value's type in the variant, not its place
  // in the table.
  for (const auto& c : cases) EXPECT_FALSE(parse_timestamp(c)) << c.index();
}

TEST(ParseTimestamp, ReadsColumnsByNameAndNamesTheBadOne) {
  auto c = Connection::open(":memory:", OpenMode::ReadWrite);
  ASSERT_TRUE(c);
  // The blob x'00' stands for a column value that is neither text nor number.
  auto stmt = c->prepare("SELECT '2026-03-01 08:15:00.000' AS createdAt, x'00' AS updatedAt");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  // The column is found whatever the case of its name. A failed read would fall back to the 1970
  // epoch and miss the expected time.
  EXPECT_EQ(read_timestamp_column(*stmt, "CREATEDAT").value_or(Instant{}), at(8, 15, 0));
  auto bad = read_timestamp_column(*stmt, "updatedAt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GraphErrorKind::Database);
  EXPECT_EQ(bad.error().text(), "database error: column updatedAt is not a date");
  EXPECT_FALSE(read_timestamp_column(*stmt, "missing"));
}

TEST(ParseTimestamp, ReadsBackWhatFormatTimestampWrites) {
  // All three times are whole milliseconds, since the written text has three decimals. The last
  // one, .001, would show a lost leading zero.
  for (Instant t : {at(0, 0, 0), at(23, 59, 59, 999'000'000), at(12, 0, 0, 1'000'000)}) {
    EXPECT_EQ(parse_timestamp_text(format_timestamp(t)), t);
  }
}

}  // namespace
}  // namespace tavro::graph
