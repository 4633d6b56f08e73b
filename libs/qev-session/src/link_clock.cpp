/*
 * Lets coroutines sleep until a session time, on a steady clock or on one moved by hand. Manual
 * sleepers park on timers set to the far end of time. advance() and set() store the new time under
 * the mutex and then cancel those timers, so each sleeper reads the time again and either returns
 * or parks once more.
 */
#include "qev/session/link_clock.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::session {

namespace asio = boost::asio;

asio::awaitable<void> SteadyLinkClock::sleep_until(SessionTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A deadline the clock cannot represent is never reached.
  const auto span = std::chrono::nanoseconds(
      std::min<SessionTime>(deadline, static_cast<SessionTime>(std::chrono::nanoseconds::max().count() / 2)));
  // Capping the span at half the nanosecond range leaves headroom for adding start_ to it.
  timer.expires_at(start_ + std::chrono::duration_cast<MonotonicClock::duration>(span));
  co_await timer.async_wait(asio::use_awaitable);
}

SessionTime ManualLinkClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> ManualLinkClock::sleep_until(SessionTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      // The time check and the registration share one lock, so a clock change is either seen here
      // or finds the timer in sleepers_.
      if (now_ >= deadline) co_return;
      // Entries are weak, so timers of finished sleepers are pruned here even when the clock never
      // moves.
      std::erase_if(sleepers_, [](const auto& w) { return w.expired(); });
      sleepers_.push_back(timer);
    }
    boost::system::error_code ec;
    // The cancel arrives as an error code instead of an exception, which lets the loop go on.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait of our own caller ends here; a wake by advance() loops.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void ManualLinkClock::advance(Nanos duration) {
  {
    std::lock_guard lock(mu_);
    now_ = after(now_, duration);
  }
  wake_all();
}

void ManualLinkClock::set(SessionTime now) {
  {
    std::lock_guard lock(mu_);
    // Time may also go backwards; sleepers woken by that simply park again.
    now_ = now;
  }
  wake_all();
}

void ManualLinkClock::wake_all() {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(mu_);
    for (auto& w : sleepers_)
      if (auto t = w.lock()) timers.push_back(std::move(t));
    // Clearing loses nobody, because a sleeper that is still early registers a new timer on its
    // next pass.
    sleepers_.clear();
  }
  // Timers belong to their waiters' executors.
  for (auto& t : timers) asio::post(t->get_executor(), [t] { t->cancel(); });
}

}  // namespace qev::session
