// Wake-ups of waiting pulls.
#include "change_notice.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::media::impl {

namespace asio = boost::asio;

// The flag stays set, so a wait that starts later ends at once; the timer is cancelled only while
// a wait is parked on it.
void ChangeNotice::Waiter::fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  if (parked_) {
    parked_ = false;
    timer_.cancel();
  }
}

asio::awaitable<bool> ChangeNotice::Waiter::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  // as_tuple returns the error code, so the cancel in fire() resumes the wait instead of throwing.
  auto token = asio::as_tuple(asio::use_awaitable);
  // The timer is armed under the lock, so a fire() before or during arming is seen.
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mu_);
        if (fired_) {
          timer_.expires_at(asio::steady_timer::time_point::min());
        } else {
          parked_ = true;
          timer_.expires_at(deadline);
        }
        timer_.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(mu_);
  parked_ = false;
  // The flag decides, not the error code: a notice that lands together with the deadline still
  // gives true.
  co_return fired_;
}

// Only a weak reference is kept, so the caller must hold the result to be woken.
std::shared_ptr<ChangeNotice::Waiter> ChangeNotice::enlist(asio::any_io_executor ex) {
  auto waiter = std::make_shared<Waiter>(std::move(ex));
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
  waiters_.push_back(waiter);
  return waiter;
}

// Empties the list, so one enlistment serves one notice; waiters fire after mu_ is released.
void ChangeNotice::notify_all() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters)
    if (auto strong = w.lock()) strong->fire();
}

}  // namespace qev::media::impl
