#pragma once
// The one-result channel of one bridge request: the bridge's completion fills
// it on the signaling thread, the waiting coroutine resumes on its own
// executor. A request the bridge drops (its context destroyed unanswered) and
// a cancelled wait both give nothing; a result that arrives after the waiter
// has gone is dropped.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/rtc/fatal.hpp"
#include "rtc_bridge/observers.hpp"

namespace qev::rtc::native::impl {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  // A parked consumer and the executor it resumes on.
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  // From any thread; only the first of complete/drop counts.
  void complete(T value) { finish(std::optional<T>(std::move(value))); }
  void drop() { finish(std::nullopt); }

  boost::asio::awaitable<std::optional<T>> wait() {
    auto self = this->shared_from_this();
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<T> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
        // Only plain pointers in the capture: g++ 12 may destroy the
        // initiation object of a co_await twice. `self` keeps this alive.
        [this, ex = &executor](Handler handler) { park(Waiter{std::move(handler), *ex}); },
        boost::asio::use_awaitable);
    (void)self;
    co_return result;
  }

 private:
  void park(Waiter waiter) {
    std::unique_lock lock(mu_);
    if (done_) {
      auto value = std::move(value_);
      lock.unlock();
      deliver(std::move(waiter), std::move(value));
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    waiter_ = std::move(waiter);
  }

  void cancel() {
    std::unique_lock lock(mu_);
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    deliver(std::move(waiter), std::nullopt);
  }

  void finish(std::optional<T> value) {
    std::unique_lock lock(mu_);
    if (done_) return;
    done_ = true;
    if (!waiter_) {
      value_ = std::move(value);
      return;
    }
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    deliver(std::move(waiter), std::move(value));
  }

  // Always through the waiter's executor: never resumes it on the caller's thread.
  static void deliver(Waiter waiter, std::optional<T> value) {
    boost::asio::post(waiter.executor,
                      [h = std::move(waiter.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

  std::mutex mu_;
  bool done_ = false;
  std::optional<T> value_;
  std::optional<Waiter> waiter_;
};

// The context handed to the bridge with a request.
template <class T>
struct RequestContext final : rtc_bridge::PeerContext {
  explicit RequestContext(std::shared_ptr<OneShot<T>> s) : shot(std::move(s)) {}
  ~RequestContext() override { shot->drop(); }  // no-op after a completion
  std::shared_ptr<OneShot<T>> shot;

  static std::shared_ptr<OneShot<T>>& of(const std::unique_ptr<rtc_bridge::PeerContext>& context) {
    auto* typed = dynamic_cast<RequestContext*>(context.get());
    if (!typed) fatal("a completion arrived with a context of the wrong kind");
    return typed->shot;
  }
};

}  // namespace qev::rtc::native::impl
