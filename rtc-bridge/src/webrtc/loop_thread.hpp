#pragma once
// A named thread that runs one GLib main context. Tasks posted to it run in
// the order they were posted, one at a time. Tasks still queued when the thread
// stops are destroyed without running, so whatever they own is released.
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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

}  // namespace rtc_bridge::impl
