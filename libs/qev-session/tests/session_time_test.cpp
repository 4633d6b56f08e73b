/*
 * Pins the edges of the session's time arithmetic: spans clamp at zero, sums clamp at kNever, and
 * a rate window frees a slot at an exact age. Nearly all times are passed in as fixed values, so
 * results do not depend on the machine; one case reads the real clock.
 */
#include <limits>
#include "qev/session/session_time.hpp"

#include <gtest/gtest.h>

#include "qev/session/rate_window.hpp"

namespace qev::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionClock, CountsNanosecondsSinceStartAndNeverGoesNegative) {
  const MonotonicInstant start{std::chrono::seconds(1000)};
  EXPECT_EQ(session_clock_nanos(start, start + 1500ms), 1'500'000'000u);
  EXPECT_EQ(session_clock_nanos(start, start + 3ns), 3u);
  EXPECT_EQ(session_clock_nanos(start, start), 0u);
  EXPECT_EQ(session_clock_nanos(start + 1s, start), 0u);
  // With one argument the span runs up to the current time. A start one hour ahead gives 0, not a
  // wrapped unsigned value.
  EXPECT_EQ(session_clock_nanos(MonotonicClock::now() + 1h), 0u);
  // Instants at the ends of the clock's range: the span is exact, no overflow.
  const MonotonicInstant lowest = MonotonicInstant::min();
  const MonotonicInstant highest = MonotonicInstant::max();
  EXPECT_EQ(session_clock_nanos(lowest, highest), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(session_clock_nanos(lowest, MonotonicInstant{}), std::uint64_t{1} << 63);
}

TEST(SessionClock, SumsSaturateAndDeadlinesAreDueWhenNotAfterNow) {
  // The true sum, 18'446'744'082'000'000'000, is past the 64-bit maximum of
  // 18'446'744'073'709'551'615, so it stops at kNever.
  EXPECT_EQ(after(18'446'744'070'000'000'000u, 12 * kSecond), kNever);
  EXPECT_EQ(after(kNever, 0), kNever);
  EXPECT_EQ(after(5, 7), 12u);
  EXPECT_TRUE(is_due(10, 10));
  EXPECT_TRUE(is_due(9, 10));
  EXPECT_FALSE(is_due(11, 10));
  EXPECT_EQ(elapsed_since(20, 10), 0u);
  EXPECT_EQ(elapsed_since(10, 25), 15u);
}

TEST(RateWindow, AdmitsUpToTheLargestCountPerWindow) {
  RateWindow w(kSecond, 2);
  EXPECT_TRUE(w.admit(0));
  EXPECT_TRUE(w.admit(100));
  EXPECT_FALSE(w.admit(kSecond - 1));
  EXPECT_EQ(w.refused, 1u);
  // The oldest time leaves once its age is exactly the window length.
  EXPECT_TRUE(w.admit(kSecond));
  // The window now holds 100 and kSecond. The entry at 100 has age kSecond - 1 here and leaves one
  // nanosecond later. Refused tries take no slot, or the admit at kSecond would have failed too.
  EXPECT_FALSE(w.admit(kSecond + 99));
  EXPECT_TRUE(w.admit(kSecond + 100));
  EXPECT_EQ(w.refused, 2u);
}

}  // namespace
}  // namespace qev::session
