/*
 * Checks that appended events get rising sequence numbers, also across processes, and that their
 * columns are stored as given. Two events are appended through the store and a third by a helper
 * process on the same container; then the rows are read back in seq order.
 */
#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "store_queries.hpp"
#include "tavro/graph/core_store.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono;

TEST(EventLog, AppendsRowsWithIncreasingSeq) {
  test::TempDir tmp;
  auto store = CoreStore::open(Container{tmp.path()});
  ASSERT_TRUE(store);
  // The fraction is 120.4 ms, which the ts column must hold rounded as .120.
  const Instant at = sys_days(year(2026) / 12 / 15) + hours(15) + minutes(14) + seconds(3) +
                     nanoseconds(120'400'000);
  // The id contains a slash, which must come through to the urn column unescaped.
  auto first = store->append_event_at(at, "call.recorded", Urn::make(SuiteApp::Qev, "call", "c1/x"),
                                      "{}", SuiteApp::Qev);
  ASSERT_TRUE(first) << first.error().text();
  auto second = store->append_event("call.recorded", Urn::make(SuiteApp::Qev, "call", "c2"),
                                    R"({"a":1})", SuiteApp::Qev);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);

  // Another process's append comes after both.
  test::HelperProcess other({"append-event", tmp.path().string()});
  const auto line = other.read_line();
  ASSERT_TRUE(line && line->starts_with("seq ")) << line.value_or("(none)");
  // The helper prints its number after the four characters of "seq ", which substr(4) skips.
  EXPECT_GT(std::stoll(line->substr(4)), *second);
  // Waiting for the helper to end also confirms that it finished without an error.
  EXPECT_EQ(other.wait(), 0);

  auto conn = store->connection();
  ASSERT_TRUE(conn);
  auto rows =
      (*conn)->prepare("SELECT seq, type, urn, payloadJSON, app, ts FROM event_log ORDER BY seq");
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->column_int64(0), *first);
  EXPECT_EQ(rows->column_text(1), "call.recorded");
  EXPECT_EQ(rows->column_text(2), "tavro:qev/call/c1/x");
  EXPECT_EQ(rows->column_text(3), "{}");
  EXPECT_EQ(rows->column_text(4), "qev");
  EXPECT_EQ(rows->column_text(5), "2026-12-15 15:14:03.120");
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->column_text(3), R"({"a":1})");
  // The query stopped at the second of three rows; replacing the statement with an empty one ends
  // it before the counts run.
  rows = Statement();
  // The event log is only appended to: its low-water mark stays as created.
  EXPECT_EQ(
      test::count_rows(**conn, "SELECT count(*) FROM meta WHERE key = 'minSeq' AND value = '0'"),
      1);
  // Two rows come from this process and one from the helper.
  EXPECT_EQ(test::count_rows(**conn, "SELECT count(*) FROM event_log"), 3);
}

}  // namespace
}  // namespace tavro::graph
