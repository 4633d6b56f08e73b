#pragma once
// A bounded multi-producer queue with one asynchronous consumer. `try_push`
// never waits and says why it refused; `next` gives nothing once every
// producer is gone and the queue is empty. The consumer resumes on its own
// executor, never on a producer's thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::rtc::native::impl {

enum class PushRefusal : std::uint8_t { Full = 0, Closed = 1 };

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  // A parked consumer and the executor it resumes on.
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  explicit Mailbox(std::size_t capacity) : capacity_(capacity) {}

  std::optional<PushRefusal> try_push(T item) {
    std::unique_lock lock(mu_);
    if (consumer_gone_) return PushRefusal::Closed;
    if (items_.size() >= capacity_) return PushRefusal::Full;
    if (waiting_) {
      auto h = std::move(*waiting_);
      waiting_.reset();
      lock.unlock();
      deliver(std::move(h), std::move(item));
      return std::nullopt;
    }
    items_.push_back(std::move(item));
    return std::nullopt;
  }

  // Never refuses for room: a full queue loses its oldest item first. True
  // when one was lost; an item for a consumer that is gone is dropped quietly.
  bool push_dropping_oldest(T item) {
    std::unique_lock lock(mu_);
    if (consumer_gone_) return false;
    if (waiting_) {
      auto h = std::move(*waiting_);
      waiting_.reset();
      lock.unlock();
      deliver(std::move(h), std::move(item));
      return false;
    }
    bool lost = false;
    if (items_.size() >= capacity_ && !items_.empty()) {
      items_.pop_front();
      lost = true;
    }
    items_.push_back(std::move(item));
    return lost;
  }

  // The producers are gone: the consumer drains what is queued, then ends.
  void close_producers() {
    std::unique_lock lock(mu_);
    producers_gone_ = true;
    if (!waiting_) return;
    auto h = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    deliver(std::move(h), std::nullopt);
  }

  // The consumer is gone: every later push is refused as Closed.
  void close_consumer() {
    std::lock_guard lock(mu_);
    consumer_gone_ = true;
    items_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  boost::asio::awaitable<std::optional<T>> next() {
    auto self = this->shared_from_this();
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<T> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
        // Only plain pointers in the capture: g++ 12 may destroy the
        // initiation object of a co_await twice. `self` keeps this alive.
        [this, ex = &executor](Handler handler) {
          Waiter waiter{std::move(handler), *ex};
          std::unique_lock lock(mu_);
          if (!items_.empty() || producers_gone_) {
            std::optional<T> item;
            if (!items_.empty()) {
              item = std::move(items_.front());
              items_.pop_front();
            }
            lock.unlock();
            deliver(std::move(waiter), std::move(item));
            return;
          }
          waiting_ = std::move(waiter);
        },
        boost::asio::use_awaitable);
    (void)self;
    co_return result;
  }

 private:
  static void deliver(Waiter waiter, std::optional<T> item) {
    boost::asio::post(waiter.executor,
                      [h = std::move(waiter.handler), v = std::move(item)]() mutable { std::move(h)(std::move(v)); });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool producers_gone_ = false;
  bool consumer_gone_ = false;
  std::optional<Waiter> waiting_;
};

}  // namespace qev::rtc::native::impl
