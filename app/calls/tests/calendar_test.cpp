// The calendar's refreshes on a virtual clock: the fence, the loop, the
// access request's time limit and the calendar join's answers.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "qev/app/calls/calendar.hpp"
#include "qev/async/waker.hpp"

namespace qev::app::calls {
namespace {

using namespace std::chrono_literals;

forms::CalendarSnapshot status(forms::CalendarAccess access) {
  forms::CalendarSnapshot s;
  s.access = access;
  return s;
}

// Waits (really, briefly) for work on the runtime's threads.
template <class Pred>
bool eventually(Pred pred) {
  // Allows at least two seconds in steps of one millisecond. The condition is evaluated once more
  // for the result, so it must be repeatable without side effects.
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

// A platform step that the test lets through one call at a time.
struct Platform {
  std::mutex mu;
  std::vector<std::shared_ptr<async::Waker>> parked;
  // Must be filled before the hook is called; a call without an entry makes at() throw.
  std::vector<forms::CalendarSnapshot> answers;  // by call
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> released{0};

  std::function<boost::asio::awaitable<forms::CalendarSnapshot>()> hook() {
    return [this]() -> boost::asio::awaitable<forms::CalendarSnapshot> {
      // Each call takes its index on entry, which fixes both its answer and its release: released
      // = 1 lets call 0 go on and keeps call 1 waiting.
      const std::size_t mine = calls++;
      auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lock(mu);
        parked.push_back(wake);
      }
      while (released.load() <= mine) co_await wake->wait();
      co_return answers.at(mine);
    };
  }
  void release_all_up_to(std::size_t n) {
    // The new count is stored before the wakers are notified, so a woken call finds it when it
    // checks its condition again.
    released = n;
    std::lock_guard lock(mu);
    for (auto& w : parked) w->notify();
  }
};

struct CalendarFixture : test::Fixture {
  CalendarFixture() {
    // The virtual clock has to be in place before a test starts the loop or an access request, so
    // that their timers follow advance() and not real time.
    calendar = ensure_calendar(app);
    calendar->clock = clock;
  }
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  std::shared_ptr<Calendar> calendar;
};

// Each step removes one obstacle, so the next check in line gives the answer.
TEST(CalendarJoin, AnswersItsTextsInOrder) {
  CalendarFixture f;
  const std::string start = "2026-12-17T10:00:00Z";
  // The date is invalid as well, yet the answer concerns the join state: that check comes first.
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Joining; });
  EXPECT_EQ(f.run(join_calendar_invitation(f.app, "c", "u", "not a date")).error(),
            kCalendarStartView);
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_EQ(f.run(join_calendar_invitation(f.app, "c", "u", "2026-12-17")).error(),
            kCalendarEntryStale);
  // The date is valid now, but no refresh has run, so the calendar data itself counts as stale.
  EXPECT_EQ(f.run(join_calendar_invitation(f.app, "c", "u", start)).error(), kCalendarDataStale);

  start_calendar_refresh_loop(f.app);
  ASSERT_TRUE(eventually([&] { return f.calendar->fence.settled(); }));
  const auto before = f.calendar->fence.counters().passes;
  EXPECT_EQ(f.run(join_calendar_invitation(f.app, "c", "u", start)).error(), kCalendarUnavailable);
  EXPECT_EQ(f.calendar->fence.counters().passes, before + 1);  // an early refresh began
  // Lets the refresh that the join started finish before the fixture is destroyed.
  EXPECT_TRUE(eventually([&] { return f.calendar->fence.settled(); }));
}

// The accepted forms include a space or a lower-case t as separator, a lower-case z and second 60.
// Refused are missing seconds or zone, an offset without a colon, a fraction without digits, month
// 13 and trailing space.
TEST(CalendarJoin, DateTimes) {
  for (const char* good : {"2026-12-17T10:00:00Z", "2026-12-17 10:00:00+01:00",
                           "2026-12-17t10:00:00.125-05:30", "2026-02-28T23:59:60z"})
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  for (const char* bad : {"2026-12-17", "2026-12-17T10:00Z", "2026-13-17T10:00:00Z",
                          "2026-12-17X10:00:00Z", "2026-12-17T10:00:00", "2026-12-17T10:00:00.Z",
                          "2026-12-17T10:00:00+0100", "2026-12-17T10:00:00Z ", ""})
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(CalendarRefresh, TheLoopPublishesUnavailableOnceAndThenRefreshesQuietly) {
  CalendarFixture f;
  // The revision is noted before the loop starts, so the check for revision + 1 proves that the
  // first pass made exactly one change.
  const auto revision = f.state->snapshot().revision;
  start_calendar_refresh_loop(f.app);
  ASSERT_TRUE(eventually([&] { return f.calendar->fence.settled(); }));
  const auto after_first = f.state->snapshot();
  EXPECT_EQ(after_first.calendar, status(forms::CalendarAccess::Unavailable));
  EXPECT_EQ(after_first.revision, revision + 1);
  const auto emitted = f.recorder->seen().size();
  for (int tick = 1; tick <= 3; ++tick) {
    // The loop must have armed its next timer before the clock moves; an earlier advance would
    // pass without waking it.
    ASSERT_TRUE(eventually([&] { return f.clock->armed() == 1; }));
    f.clock->advance(kCalendarRefreshPeriod);
    ASSERT_TRUE(eventually([&] {
      // The first pass has already been counted, so tick 1 waits for 2 completed passes and tick 3
      // for 4.
      return f.calendar->fence.counters().completed == 1u + static_cast<unsigned>(tick);
    }));
  }
  EXPECT_EQ(f.state->snapshot().revision, after_first.revision);  // equal results emit nothing
  EXPECT_EQ(f.recorder->seen().size(), emitted);
}

TEST(CalendarRefresh, TwoAccessRequestsBothSettleAndOnlyTheNewerResultIsApplied) {
  CalendarFixture f;
  Platform platform;
  // The answers differ on purpose: call 0 would give Denied and call 1 Unavailable, so the final
  // snapshot shows whose result was applied.
  platform.answers = {status(forms::CalendarAccess::Denied),
                      status(forms::CalendarAccess::Unavailable)};
  f.calendar->platform = platform.hook();
  auto first = boost::asio::co_spawn(f.runtime.executor(), request_calendar_access(f.app),
                                     boost::asio::use_future);
  // The second request starts only after the first has reached the platform step; this settles
  // which of them is call 0.
  ASSERT_TRUE(eventually([&] { return platform.calls == 1; }));
  auto second = boost::asio::co_spawn(f.runtime.executor(), request_calendar_access(f.app),
                                      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return platform.calls == 2; }));
  platform.release_all_up_to(2);  // the older pass may finish first or later: it is dropped
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(first.get());
  EXPECT_EQ(f.state->snapshot().calendar, status(forms::CalendarAccess::Unavailable));
  const auto c = f.calendar->fence.counters();
  EXPECT_EQ(c.requests, 2u);
  EXPECT_EQ(c.passes, 4u);
  // The older pass is counted as completed too, although its result is dropped, and both requests
  // return success.
  EXPECT_EQ(c.completed, 4u);
}

TEST(CalendarRefresh, AStuckRefreshGivesTheTimeLimitText) {
  CalendarFixture f;
  Platform platform;  // never released
  f.calendar->platform = platform.hook();
  auto access = boost::asio::co_spawn(f.runtime.executor(), request_calendar_access(f.app),
                                      boost::asio::use_future);
  // Both conditions are needed: the refresh is stuck in the platform step, and the timer for the
  // limit is armed before the clock is advanced.
  ASSERT_TRUE(eventually([&] { return platform.calls == 1 && f.clock->armed() == 1; }));
  // One millisecond short of the limit the request must still be open; the next advance completes
  // the limit exactly. The 20 ms wait in between is real time, which gives a premature answer the
  // chance to show.
  f.clock->advance(kCalendarAccessLimit - 1ms);
  EXPECT_EQ(access.wait_for(20ms), std::future_status::timeout);
  f.clock->advance(1ms);
  auto out = access.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kCalendarTimeout);
  // The time limit ends the request, not the refresh behind it: the fence still has a pass
  // outstanding, and the calendar keeps its initial value.
  EXPECT_FALSE(f.calendar->fence.settled());
  EXPECT_EQ(f.state->snapshot().calendar, forms::CalendarSnapshot{});
}

}  // namespace
}  // namespace qev::app::calls
