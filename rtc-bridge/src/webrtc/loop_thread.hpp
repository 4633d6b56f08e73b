#pragma once
// A named thread that runs one GLib main context. Tasks posted to it run in
// the order they were posted, one at a time. Tasks still queued when the thread
// stops are destroyed without running, so whatever they own is released.
#include <glib.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace rtc_bridge::impl {

class LoopThread {
 public:
  using Task = std::function<void()>;

  explicit LoopThread(std::string name);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Queues `task`; false (and the task destroyed) once the thread is stopping.
  bool post(Task task);
  // Runs `task` on this thread and waits for it; runs it at once when called
  // on this thread. False when the thread is stopping (the task did not run).
  bool invoke(const Task& task);
  // Waits until every task posted before this call has run.
  void flush();

  bool on_thread() const;
  const std::string& name() const { return name_; }
  GMainContext* context() const { return context_; }

  // Quits the loop and joins the thread. Idempotent; must not be called on
  // this thread.
  void stop();

 private:
  static gboolean drain(gpointer self);
  void run();

  std::string name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mu_;
  std::deque<Task> queue_;
  bool scheduled_ = false;
  bool stopping_ = false;
};

// Runs `fn`, catching and logging whatever it throws; for every place where
// GLib or GStreamer calls into code that calls an application observer.
void run_guarded(const std::function<void()>& fn, std::string_view where) noexcept;

// True when the calling thread is one of the loop threads of any runtime.
bool on_any_loop_thread();

// True on GStreamer's threads (streaming tasks and the stack's own loops carry
// "element:pad" names), which must only ever post to a loop thread.
bool on_stack_thread();

// The longest a public call from another thread waits for a connection's thread.
inline constexpr std::chrono::seconds kOwnerDeadline{10};

// Runs `fn` on `loop` and returns its result: at once on that thread, else
// posted, waiting up to `deadline`. Nothing when the task did not run in time
// or the thread is stopping; a late task still runs, so `fn` owns what it uses.
// GStreamer's threads must never wait here: that could stall the stream the
// loop thread is stopping.
template <class R, class F>
std::optional<R> call_on(LoopThread& loop, std::chrono::milliseconds deadline, F fn) {
  assert(!on_stack_thread());
  if (loop.on_thread()) return fn();
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;  // guarded by mu
    bool done = false;        // guarded by mu
  };
  // Marks the call done when the task is gone, run or dropped unrun.
  struct Done {
    std::shared_ptr<Call> call;
    ~Done() {
      std::lock_guard lock(call->mu);
      call->done = true;
      call->cv.notify_all();
    }
  };
  auto call = std::make_shared<Call>();
  std::shared_ptr<Done> done(new Done{call});
  const bool posted = loop.post([call, done = std::move(done), fn = std::move(fn)]() mutable {
    auto r = fn();
    std::lock_guard lock(call->mu);
    call->result.emplace(std::move(r));
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, deadline, [&] { return call->done; })) return std::nullopt;
  return std::move(call->result);
}

}  // namespace rtc_bridge::impl
