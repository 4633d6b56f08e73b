/*
 * Keeps the calendar status in the app snapshot current and answers the two calendar commands.
 * Refreshes may overlap, so each takes a rising pass number from the fence, asks the platform and
 * publishes through apply_refresh, which drops the result once a newer pass exists. The refresh
 * loop and request_refresh take a pass unconditionally; an access request gets one if no later
 * request has come in, and otherwise waits for the fence to settle. The platform installed here
 * answers Unavailable, and joining an invitation ends in an error text on every path.
 */
#include "qev/app/calls/calendar.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/async/waker.hpp"
#include "qev/clipboard/test_gate.hpp"

namespace qev::app::calls {

using namespace boost::asio::experimental::awaitable_operators;
using tavro::support::Err;

namespace {

forms::CalendarSnapshot unavailable_status() {
  forms::CalendarSnapshot s;
  s.access = forms::CalendarAccess::Unavailable;
  return s;
}

// Digits at text[at, at + n) within [lo, hi].
bool number_at(std::string_view text, std::size_t at, std::size_t n, int lo, int hi) {
  // A text that ends before at + n fails here, so callers can test a field before they know the
  // whole length. With "2024-13", the call (5, 2, 1, 12) reads 13 and fails on the upper bound.
  if (at + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  return v >= lo && v <= hi;
}

// Completes once the clock reaches `deadline`.
boost::asio::awaitable<void> calendar_sleep_until(engine::EngineClock& clock,
                                                  session::MonotonicInstant deadline) {
  auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
  // The clock is asked again after each wake, so a wake before the deadline does not end the
  // sleep, and a deadline already past returns without waiting.
  auto alarm = clock.alarm(deadline, wake);
  while (clock.now() < deadline) co_await wake->wait();
}

// Takes the calendar by value, so the coroutine's own frame keeps it alive across the platform's
// answer.
boost::asio::awaitable<void> refresh_once(surface::App& app, std::shared_ptr<Calendar> calendar,
                                          std::uint64_t pass) {
  // The settings (excluded calendars) matter only once there are calendars.
  auto status = co_await calendar->platform();
  apply_refresh(app, *calendar, pass, std::move(status));
}

}  // namespace

RefreshFence::RefreshFence() {
  auto [tx, rx] = async::make_watch<std::uint64_t>(0);
  completed_tx_ = std::move(tx);
  completed_rx_ = std::move(rx);
}

// Raises both counters: the new request number turns down older requests in begin, and the new
// pass number makes a refresh already in flight stale. With passes at 3, the request moves it to
// 4, and complete(3) is then refused.
std::uint64_t RefreshFence::request() {
  std::lock_guard lock(mu_);
  ++c_.passes;
  return ++c_.requests;
}

std::uint64_t RefreshFence::begin_unconditional() {
  std::lock_guard lock(mu_);
  return ++c_.passes;
}

// Gives a pass to the newest request alone; an older one gets nothing and has to wait for the
// newer refresh instead.
std::optional<std::uint64_t> RefreshFence::begin(std::uint64_t request) {
  std::lock_guard lock(mu_);
  if (c_.requests != request) return std::nullopt;
  return ++c_.passes;
}

// The check, the publication and the new completed number share one lock, so no other pass can
// begin or complete in between and an older result cannot overwrite a newer one. If publish
// throws, the pass does not count as completed.
bool RefreshFence::complete(std::uint64_t pass, const std::function<void()>& publish) {
  std::lock_guard lock(mu_);
  if (pass != c_.passes) return false;
  publish();
  c_.completed = pass;
  completed_tx_.send(pass);
  return true;
}

bool RefreshFence::settled() const {
  std::lock_guard lock(mu_);
  // Without the test for 0, a fence that has not begun a pass would count as settled, since
  // nothing begun equals nothing completed.
  return c_.passes != 0 && c_.passes == c_.completed;
}

RefreshFence::Counters RefreshFence::counters() const {
  std::lock_guard lock(mu_);
  return c_;
}

boost::asio::awaitable<void> RefreshFence::wait_settled() const {
  for (;;) {
    // The generation is read before the settled test. A pass that completes between the test and
    // the wait is then newer than `seen`, and its wake is not lost.
    const auto seen = completed_rx_.generation();
    if (settled()) co_return;
    co_await completed_rx_.changed(seen);
  }
}

std::shared_ptr<Calendar> ensure_calendar(surface::App& app) {
  // Held across the lookup and the registration, so two first callers at the same time end up with
  // one calendar and one fence.
  static std::mutex made;
  std::lock_guard lock(made);
  if (auto c = app.managed().get<Calendar>()) return c;
  auto c = std::make_shared<Calendar>();
  c->clock = engine::real_clock(app.runtime().executor());
  c->platform = []() -> boost::asio::awaitable<forms::CalendarSnapshot> {
    co_return unavailable_status();
  };
  app.managed().manage(c);
  return c;
}

// Publishes under the fence's lock and takes the cache lock inside it, so code that holds cache_mu
// must not call into the fence. The cache and its pass are updated even when the status is
// unchanged; the snapshot event is sent only on a change.
bool apply_refresh(surface::App& app, Calendar& calendar, std::uint64_t pass,
                   forms::CalendarSnapshot result) {
  return calendar.fence.complete(pass, [&] {
    {
      std::lock_guard lock(calendar.cache_mu);
      calendar.cache = result;
      calendar.cache_pass = pass;
    }
    auto st = app.managed().get<state::AppState>();
    if (!st || st->snapshot().calendar == result) return;
    app.events().emit_snapshot(snapshot_set_calendar(*st, result));
  });
}

void request_refresh(surface::App& app) {
  auto calendar = ensure_calendar(app);
  // The pass is taken before the task is spawned, so the order of the calls, not the order in
  // which tasks run, decides which result is the newest.
  const auto pass = calendar->fence.begin_unconditional();
  boost::asio::co_spawn(app.runtime().executor(), refresh_once(app, calendar, pass),
                        boost::asio::detached);
}

void start_calendar_refresh_loop(surface::App& app) {
  auto calendar = ensure_calendar(app);
  const auto first = calendar->fence.begin_unconditional();
  boost::asio::co_spawn(
      app.runtime().executor(),
      [&app, calendar, first]() -> boost::asio::awaitable<void> {
        co_await refresh_once(app, calendar, first);
        auto next = calendar->clock->now();
        for (;;) {
          // Counts from the previous due time and not from the end of the refresh, so the refresh
          // time does not add up as drift. After a refresh longer than a period, the next due time
          // is already past and the next pass starts at once.
          next += kCalendarRefreshPeriod;
          co_await calendar_sleep_until(*calendar->clock, next);
          co_await refresh_once(app, calendar, calendar->fence.begin_unconditional());
        }
      },
      boost::asio::detached);
}

boost::asio::awaitable<void> refresh_calendar_status_within(surface::App& app,
                                                            std::shared_ptr<Calendar> calendar,
                                                            std::uint64_t request) {
  auto pass = calendar->fence.begin(request);
  // A newer request has taken over: its result answers this caller too.
  if (!pass) co_return co_await calendar->fence.wait_settled();
  auto compute = [&app, calendar, p = *pass]() -> boost::asio::awaitable<void> {
    (void)clipboard::system_effects_allowed();  // no platform calendar to ask either way
    co_await refresh_once(app, calendar, p);
    co_await calendar->fence.wait_settled();
  };
  // The first side to finish cancels the other. If a newer pass completes while this one still
  // waits for the platform, the right side ends the wait.
  co_await (compute() || calendar->fence.wait_settled());
}

boost::asio::awaitable<Outcome> request_calendar_access(surface::App& app) {
  auto calendar = ensure_calendar(app);
  const auto request = calendar->fence.request();
  auto& clock = *calendar->clock;
  auto done = co_await (refresh_calendar_status_within(app, calendar, request) ||
                        calendar_sleep_until(clock, clock.now() + kCalendarAccessLimit));
  // Index 1 is the time limit. Otherwise the command succeeds whatever access was found; the
  // status itself reaches the view through the snapshot.
  if (done.index() == 1) co_return Err(std::string(kCalendarTimeout));
  co_return Outcome{};
}

// Checks the shape and the range of each field, not whether the day exists: "2024-02-31T10:00:00Z"
// passes. A second of 60 is allowed for leap seconds.
bool is_rfc3339_date_time(std::string_view t) {
  // The length test stands before the first fixed index. With at least 20 characters, the
  // separators up to t[16] and the character after the seconds at 19 exist.
  if (!number_at(t, 0, 4, 0, 9999) || t.size() < 20 || t[4] != '-' || !number_at(t, 5, 2, 1, 12) ||
      t[7] != '-' || !number_at(t, 8, 2, 1, 31))
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!number_at(t, 11, 2, 0, 23) || t[13] != ':' || !number_at(t, 14, 2, 0, 59) || t[16] != ':' ||
      !number_at(t, 17, 2, 0, 60))
    return false;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t digits = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A point needs at least one digit after it, so "10:00:00.Z" fails.
    if (at == digits) return false;
  }
  if (at >= t.size()) return false;
  if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
  if (t[at] != '+' && t[at] != '-') return false;
  // An offset such as "+02:00" is six characters and must end the text.
  return at + 6 == t.size() && number_at(t, at + 1, 2, 0, 23) && t[at + 3] == ':' &&
         number_at(t, at + 4, 2, 0, 59);
}

boost::asio::awaitable<Outcome> join_calendar_invitation(surface::App& app, std::string,
                                                         std::string, std::string start) {
  auto st = app.managed().get<state::AppState>();
  // The order of the checks picks the text the user sees: first the view, then the start time,
  // then whether a refresh has filled the cache yet.
  if (!st || st->snapshot().join.state != forms::JoinState::Idle)
    co_return Err(std::string(kCalendarStartView));
  if (!is_rfc3339_date_time(start)) co_return Err(std::string(kCalendarEntryStale));
  auto calendar = ensure_calendar(app);
  {
    std::lock_guard lock(calendar->cache_mu);
    if (!calendar->cache) co_return Err(std::string(kCalendarDataStale));
  }
  (void)clipboard::system_effects_allowed();
  // No calendar access here: an early refresh lets the panel show it.
  request_refresh(app);
  co_return Err(std::string(kCalendarUnavailable));
}

void bind_calendar_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("join_calendar_invitation", [&app](commands::Call call) {
    auto id = commands::arg<std::string>(call, "calendarId");
    if (!id) return call.reply.fail(id.error());
    auto uid = commands::arg<std::string>(call, "uid");
    if (!uid) return call.reply.fail(uid.error());
    auto start = commands::arg<std::string>(call, "start");
    if (!start) return call.reply.fail(start.error());
    run_command(app, std::move(call),
                [&app, i = std::move(id).value(), u = std::move(uid).value(),
                 s = std::move(start).value()] { return join_calendar_invitation(app, i, u, s); });
  });
  dispatch.bind("request_calendar_access", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return request_calendar_access(app); });
  });
}

}  // namespace qev::app::calls
