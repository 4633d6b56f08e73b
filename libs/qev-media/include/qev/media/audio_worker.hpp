#pragma once
// The handle of a call's audio worker thread: typed commands on one queue,
// each stamped with the epoch current when it was posted. Commands that open
// a new epoch and the stop are ordered against each other by the send gate,
// so the worker can tell what was posted before a request from what came
// after. The queue is fed by the application only, never by a peer.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tavro/support/result.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {

enum class AudioWorkerError : std::uint8_t { Abnormal, Joined };
inline const char* text(AudioWorkerError e) {
  return e == AudioWorkerError::Abnormal ? "the audio worker ended abnormally"
                                         : "the audio worker was already joined";
}

template <class Command>
struct AudioEnvelope {
  std::uint64_t epoch = 0;
  Command command;
};

// The worker thread's side of the queue.
template <class Command>
class AudioInbox {
 public:
  // Blocks for the next command; nothing once the worker is told to stop.
  std::optional<AudioEnvelope<Command>> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    return take_locked();
  }
  std::optional<AudioEnvelope<Command>> try_next() {
    std::lock_guard lock(mu_);
    return take_locked();
  }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // What is still queued, taken whatever the stop flag says: a worker that
  // ends releases it in its own way (a reply closed, a claim given up).
  std::deque<AudioEnvelope<Command>> take_rest() {
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }

 private:
  template <class, class>
  friend class AudioWorker;

  std::optional<AudioEnvelope<Command>> take_locked() {
    // The stop flag is set before anything else is refused, so a busy worker
    // stops between commands without draining its queue first.
    if (stopping_ || queue_.empty()) return std::nullopt;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }
  bool push(AudioEnvelope<Command> e) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || ended_) return false;
      queue_.push_back(std::move(e));
    }
    cv_.notify_one();
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AudioEnvelope<Command>> queue_;
  bool stopping_ = false;
  bool ended_ = false;
};

template <class Command, class Report>
class AudioWorker {
 public:
  using Body = std::function<Report(AudioInbox<Command>&)>;

  // Starts the thread "qev-audio-route"; when it cannot start the handle has
  // no thread and joins to an empty report.
  explicit AudioWorker(Body body) : inbox_(std::make_shared<AudioInbox<Command>>()) {
    auto result = std::make_shared<std::optional<Report>>();
    result_ = result;
    try {
      thread_ = std::thread([inbox = inbox_, result, body = std::move(body)] {
        tavro::support::name_this_thread("qev-audio-route");
        try {
          *result = body(*inbox);
        } catch (...) {
          // An abnormal end leaves the result empty; join reports it.
        }
        std::lock_guard lock(inbox->mu_);
        inbox->ended_ = true;
        inbox->queue_.clear();
      });
    } catch (const std::system_error&) {
      *result = Report{};
      inbox_->ended_ = true;
    }
  }
  ~AudioWorker() { (void)join(); }
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Posts at the current epoch; false when the worker is stopping or gone.
  bool send(Command command) {
    return inbox_->push({epoch_.load(std::memory_order_acquire), std::move(command)});
  }
  // Raises the epoch and posts, ordered against other requests and the stop.
  bool request(Command command) {
    std::lock_guard gate(send_gate_);
    const auto epoch = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    return inbox_->push({epoch, std::move(command)});
  }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  void stop() {
    std::lock_guard gate(send_gate_);
    {
      std::lock_guard lock(inbox_->mu_);
      inbox_->stopping_ = true;
    }
    inbox_->cv_.notify_all();
  }

  // Stops the worker and waits for its final report.
  tavro::support::Result<Report, AudioWorkerError> join() {
    stop();
    if (joined_) return tavro::support::err(AudioWorkerError::Joined);
    joined_ = true;
    if (thread_.joinable()) thread_.join();
    if (!result_->has_value()) return tavro::support::err(AudioWorkerError::Abnormal);
    return std::move(**result_);
  }

 private:
  std::shared_ptr<AudioInbox<Command>> inbox_;
  std::shared_ptr<std::optional<Report>> result_;
  std::atomic<std::uint64_t> epoch_{0};
  std::mutex send_gate_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace qev::media
