#pragma once
// Wakes one waiting task; `notify` may be called from any thread. The signal
// is level-triggered: a notification sets a pending flag that the next
// completed wait consumes, so notifications while nobody waits collapse into
// one and none is lost, not even when a wait was cancelled (for example by
// losing a race against a timer). A wake-up may be spurious; after every
// wait, however it ended, the waiter polls its sources. One waker serves all
// the sources of a task (one wake-up for several sources).
// (A timer rather than an Asio channel: a channel's waiting operation is
// abandoned at runtime shutdown in a way that a later notify trips over.)
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qev::async {

class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor executor);
  void notify();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;  // guards the timer and the flags
  boost::asio::steady_timer timer_;
  bool pending_ = false;  // notified since the last wait ended
  bool parked_ = false;   // a wait sits on the timer
};

}  // namespace qev::async
