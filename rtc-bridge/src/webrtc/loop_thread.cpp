#include "webrtc/loop_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cstring>
#include <future>

#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {
constexpr std::string_view kLoopThreadTag = "src/loop_thread.cpp";
thread_local bool t_is_loop_thread = false;
}

bool on_any_loop_thread() { return t_is_loop_thread; }

bool on_stack_thread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strchr(name, ':') != nullptr;
}

void run_guarded(const std::function<void()>& fn, std::string_view where) noexcept {
  // An exception must not unwind through GLib's C frames: that ends the process.
  try {
    fn();
  } catch (const std::exception& e) {
    bridge_log(Severity::Error, kLoopThreadTag, fmt::format("{}: an observer threw: {}", where, e.what()));
  } catch (...) {
    bridge_log(Severity::Error, kLoopThreadTag, fmt::format("{}: an observer threw", where));
  }
}

LoopThread::LoopThread(std::string name) : name_(std::move(name)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    run();
  });
  thread_id_ = id.get();
}

LoopThread::~LoopThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  t_is_loop_thread = true;
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  // Whatever is still queued is released here, on this thread.
  std::deque<Task> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
  }
  rest.clear();
}

bool LoopThread::post(Task task) {
  // Attached under the lock, which stop() takes too: a poster on a GStreamer
  // thread is ordered before this object goes (also for ThreadSanitizer, which
  // does not see GLib's own joins). Only source callbacks take mu_, and GLib
  // runs them without its context lock, so the order is mu_ -> context lock.
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (scheduled_) return true;
  scheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &LoopThread::drain, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

gboolean LoopThread::drain(gpointer self_ptr) {
  auto* self = static_cast<LoopThread*>(self_ptr);
  std::deque<Task> batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  for (auto& task : batch) {
    run_guarded(task, self->name_);
    task = nullptr;  // release what the task holds before the next one runs
  }
  return G_SOURCE_REMOVE;
}

bool LoopThread::invoke(const Task& task) {
  if (on_thread()) {
    task();
    return true;
  }
  // The task owns the promise: a task dropped at shutdown breaks it, which ends the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&task, done] {
        task();
        done->set_value();
      }))
    return false;
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void LoopThread::flush() {
  invoke([] {});
}

bool LoopThread::on_thread() const { return std::this_thread::get_id() == thread_id_; }

void LoopThread::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  if (!thread_.joinable()) return;
  // Quit from inside the loop, so a loop that has not started running yet still ends.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  thread_.join();
}

}  // namespace rtc_bridge::impl
