#pragma once
// The hub's change notification: waiters enlist before they look, so a change
// between the look and the wait is not missed; every change wakes all waiters
// enlisted at that time.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qev::media::impl {

class ChangeNotice {
 public:
  class Waiter {
   public:
    explicit Waiter(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}
    void fire();
    // True when notified, false at the deadline.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    std::mutex mu_;  // guards the timer and the flags
    boost::asio::steady_timer timer_;
    bool fired_ = false;
    bool parked_ = false;
  };

  std::shared_ptr<Waiter> enlist(boost::asio::any_io_executor ex);
  void notify_all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace qev::media::impl
