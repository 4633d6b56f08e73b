#pragma once
// Channels between tasks: an unbounded multi-producer queue and a watch (the
// latest value with a version). A waiting task holds one `WakeSignal` for all
// its sources and polls them without blocking after each wake-up, so two
// ready sources never lose a value.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qev::signal {

// Wakes one waiting task; notifications while nobody waits collapse into one.
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor);
  void notify();
  boost::asio::awaitable<void> wait();
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

}  // namespace qev::signal
