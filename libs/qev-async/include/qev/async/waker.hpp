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
// A thread outside the waker's runtime never owns the waker: the last
// reference dropped there would destroy its timer after the runtime is gone.
// It rings the waker's `bell` instead, which outlives the waker safely.
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qev::async {

class Waker;

// Notifies its waker while that lives, and does nothing after.
class WakerBell {
 public:
  void notify();

 private:
  friend class Waker;
  std::mutex mu_;  // held while forwarding, so the waker cannot end meanwhile
  Waker* waker_ = nullptr;
};

class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor executor);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void notify();
  boost::asio::awaitable<void> wait();
  std::shared_ptr<WakerBell> bell() const { return bell_; }

 private:
  std::shared_ptr<WakerBell> bell_ = std::make_shared<WakerBell>();
  std::mutex mu_;  // guards the timer and the flags
  boost::asio::steady_timer timer_;
  bool pending_ = false;  // notified since the last wait ended
  bool parked_ = false;   // a wait sits on the timer
};

}  // namespace qev::async
