/*
 * Drives the logging macros against a Capture and reads back what it stored, then exercises the
 * panic hook and the plain-text sink. The global allocation operators are replaced for the whole
 * program, which lets the first test prove that a filtered event costs no allocation. Two
 * formatter specialisations serve as probes: one counts how often it runs, the other logs while it
 * is being run. The hook and the sink are process-wide and outlive the tests that install them.
 */
#include "qev/log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "qev/log/capture.hpp"
#include "qev/log/plain.hpp"

// Counts allocations so that a disabled event can be shown to allocate nothing.
namespace {
// Relaxed order is enough because only the total matters and no other data is published through
// it.
std::atomic<long> g_allocations{0};
}
// malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
// asks for one.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The replaced operators take memory from malloc, so each delete form has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {
using qev::log::Capture;
using qev::log::Filter;
using qev::log::Level;

// Points at a counter owned by the test, so copies of the value still count in one place.
struct Counted {
  mutable int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

int side_effect(int& calls) { return ++calls; }

// Arguments count as well: side_effect sits in both the field and the message, and neither call
// may run when Debug is filtered out.
TEST(Log, DisabledEventEvaluatesNothingAndAllocatesNothing) {
  Capture cap(*Filter::parse("info"));
  int calls = 0, formatted = 0;
  // Read after the Capture is built, so that its own allocations stay out of the difference.
  const long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    QEV_DEBUG("qev_engine::peers")
        .i64("attempt", side_effect(calls))
        .debug("value", Counted{&formatted})
        .msg("never built {}", side_effect(calls));
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap.events().empty());
}

TEST(Log, CaptureSeesTypedFieldsAndFormattedMessage) {
  Capture cap;
  int formatted = 0;
  // The event must start on the line directly below this one, or the line check fails.
  const int line = __LINE__ + 1;
  QEV_WARN("qev_signal::client")
      .i64("delta", -3).u64("attempt", 2).f64("ratio", 0.5).boolean("relay", true)
      .text("state", std::string("dialing")).debug("probe", Counted{&formatted}).field("count", 7u)
      .msg("dial {} of {}", 2, "three");
  // Asking for qev_signal also finds events of the nested target qev_signal::client.
  const auto events = cap.events_for("qev_signal");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "qev_signal::client");
  EXPECT_EQ(e.line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(e.message, "dial 2 of three");
  EXPECT_EQ(e.field("delta")->as_i64(), -3);
  EXPECT_EQ(e.field("attempt")->as_u64(), 2u);
  EXPECT_EQ(e.value("ratio"), "0.5");
  EXPECT_EQ(e.value("relay"), "true");
  EXPECT_EQ(e.value("state"), "dialing");
  EXPECT_EQ(e.value("probe"), "counted");
  EXPECT_EQ(e.field("count")->as_u64(), 7u);
  // The value was formatted once while the event was recorded; reading it back above did not
  // format it again.
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(cap.contains_message("of three"));
}

// Four threads with 250 debug events each give 1000; the same number of qev_app errors is dropped
// by the default off.
TEST(Log, CaptureFilterAndManyThreads) {
  Capture cap(*Filter::parse("off,qev_engine=debug"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        QEV_DEBUG("qev_engine::session").i64("thread", t).msg("tick");
        QEV_ERROR("qev_app").msg("filtered out");
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.events().size(), 1000u);
}

struct Noisy {};
}  // namespace
template <>
struct fmt::formatter<Noisy> : fmt::formatter<std::string_view> {
  auto format(const Noisy&, fmt::format_context& ctx) const {
    QEV_WARN("qev_app").msg("logged from a formatter");  // dropped, never deadlocks
    return fmt::formatter<std::string_view>::format("noisy", ctx);
  }
};
namespace {

// A count of one shows that the inner warning was dropped, while the outer event still got its
// formatted field.
TEST(Log, FormatterThatLogsIsDroppedNotDeadlocked) {
  Capture cap;
  QEV_INFO("qev_app").debug("n", Noisy{}).msg("outer");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("n"), "noisy");
}

TEST(Log, PanicRunsHookThenThrows) {
  // Static, so the hook can reach it without a capture and it stays valid after the test returns.
  static std::string seen;
  ASSERT_TRUE(qev::log::set_panic_hook([](std::string_view m, const std::source_location&) { seen = m; }));
  EXPECT_THROW(qev::log::panic("invariant broken"), qev::log::PanicError);
  EXPECT_EQ(seen, "invariant broken");
}

struct Lines : qev::log::PlainSink {
  void on_line(Level, std::string_view line) override { got.emplace_back(line); }
  std::vector<std::string> got;
};

// Lines sent before a sink exists are lost, not queued. Installing the sink does not open the slot
// either: even an Error is dropped until a maximum level is set. With Debug as the maximum, Trace
// is still refused, which leaves "kept" as the single line.
TEST(Log, PlainSlotIsSetOnceWithMaximumLevel) {
  auto sink = std::make_unique<Lines>();
  // Taken before the move, since ownership then passes to the slot.
  Lines* raw = sink.get();
  qev::log::log_plain(Level::Error, "before any sink");
  ASSERT_TRUE(qev::log::set_plain_sink(std::move(sink)));
  EXPECT_FALSE(qev::log::set_plain_sink(std::make_unique<Lines>()));
  qev::log::log_plain(Level::Error, "slot still off");
  qev::log::set_plain_max_level(Level::Debug);
  qev::log::log_plain(Level::Trace, "too verbose");
  qev::log::log_plain(Level::Debug, "kept");
  EXPECT_EQ(raw->got, std::vector<std::string>{"kept"});
}

}  // namespace
