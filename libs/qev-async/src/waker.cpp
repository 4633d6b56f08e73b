// The wake-up signal behind every waiting task.
#include "qev/async/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::async {

Waker::Waker(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {
  bell_->waker_ = this;
}

Waker::~Waker() {
  std::lock_guard lock(bell_->mu_);
  bell_->waker_ = nullptr;
}

void WakerBell::notify() {
  std::lock_guard lock(mu_);
  if (waker_) waker_->notify();
}

void Waker::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (parked_) {
    parked_ = false;
    timer_.cancel();
  }
}

boost::asio::awaitable<void> Waker::wait() {
  using Clock = boost::asio::steady_timer::clock_type;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        std::lock_guard lock(mu_);
        if (pending_) {
          timer_.expires_at(Clock::time_point::min());  // completes at once
        } else {
          parked_ = true;
          timer_.expires_at(Clock::time_point::max());
        }
        timer_.async_wait(std::move(handler));
      },
      token);
  // However the wait ended (notified, or cancelled from outside), it consumes
  // what was pending: the caller polls its sources next, and sees every value
  // pushed before a notification that this clears.
  std::lock_guard lock(mu_);
  parked_ = false;
  pending_ = false;
}

}  // namespace qev::async
