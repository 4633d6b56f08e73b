#pragma once
// A one-shot reply: one value, once, from any thread, to one waiting task.
// The waiter learns when the sender went away without answering (the reply
// reads as nothing), so a request whose handler dropped it never hangs.
//
// `OneShot<T>` is the shared cell; `ReplySender<T>` owns the answering side
// and drops the reply when destroyed unanswered; `make_reply<T>()` makes a
// sender and the cell to wait on. A cancelled wait also gives nothing, and a
// value that arrives after its waiter has gone is dropped. The waiter always
// resumes through its own executor, never on the answering thread.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::async {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  // From any thread; only the first of complete/drop counts.
  void complete(T value) { finish(std::optional<T>(std::move(value))); }
  void drop() { finish(std::nullopt); }

  // True once a value or a drop arrived.
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // The value, or nothing when the sender dropped the reply or the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> wait() {
    auto self = this->shared_from_this();
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<T> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(std::optional<T>)>(
            // Plain pointers only: some compilers destroy a co_await's initiation object twice.
            [this, ex = &executor](Handler handler) { park(std::move(handler), *ex); },
            boost::asio::use_awaitable);
    (void)self;
    co_return result;
  }

 private:
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  void park(Handler handler, boost::asio::any_io_executor executor) {
    std::unique_lock lock(mu_);
    if (done_) {
      auto value = std::move(value_);
      lock.unlock();
      deliver(Waiter{std::move(handler), std::move(executor)}, std::move(value));
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    waiter_.emplace(Waiter{std::move(handler), std::move(executor)});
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

  static void deliver(Waiter waiter, std::optional<T> value) {
    boost::asio::post(waiter.executor,
                      [h = std::move(waiter.handler), v = std::move(value)]() mutable {
                        std::move(h)(std::move(v));
                      });
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<T> value_;
  std::optional<Waiter> waiter_;
};

// The answering side: answers once; destroyed unanswered, it drops the reply.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<OneShot<T>> shot) : shot_(std::move(shot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      shot_ = std::move(o.shot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(T value) {
    if (auto s = std::exchange(shot_, nullptr)) s->complete(std::move(value));
  }
  void drop() {
    if (auto s = std::exchange(shot_, nullptr)) s->drop();
  }
  explicit operator bool() const { return shot_ != nullptr; }

 private:
  std::shared_ptr<OneShot<T>> shot_;
};

template <class T>
std::pair<ReplySender<T>, std::shared_ptr<OneShot<T>>> make_reply() {
  auto shot = std::make_shared<OneShot<T>>();
  return {ReplySender<T>(shot), shot};
}

}  // namespace qev::async
