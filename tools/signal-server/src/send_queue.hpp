#pragma once
// The frames waiting for one connection's writer. They come from the other
// participants, at their pace, so the queue is bounded in frames and bytes:
// a frame that does not fit overflows it. An overflowed queue drops what
// waits and takes nothing more; its connection is closed.
//
// Each room-mate has a fair share of those bounds. A sender whose share is
// full is told to wait while the reader keeps taking frames: the sender is
// the one going too fast. Once the reader has taken nothing for the stall
// time, the sender's frames go past its share: the reader is the slow one,
// and the queue's own bounds decide.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/signal/queue.hpp"

namespace qev::signal_server::impl {

struct SendQueueLimits {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::chrono::milliseconds reader_stall{1000};
};

// Who a frame comes from: a room-mate's connection (a key, and the signal
// that wakes it when it may try again), or the server itself.
struct Sender {
  const void* key = nullptr;
  std::shared_ptr<signal::WakeSignal> wake;
};

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Item {
    std::string text;
    bool close = false;  // close the connection after `text` (when not empty)
    std::uint16_t code = 1000;
    std::string reason;
    const void* sender = nullptr;
  };
  enum class Pushed : std::uint8_t {
    Queued = 0,
    Overflowed = 1,  // this frame did not fit: the queue overflowed now
    Refused = 2,     // the queue had overflowed (or closed) before
    Wait = 3,        // the sender's share is full: nothing queued; its wake fires when to try again
  };

  // `wake` is notified on every change; `peak` follows the most bytes any queue held.
  SendQueue(SendQueueLimits limits, std::shared_ptr<signal::WakeSignal> wake,
            std::atomic<std::size_t>& peak, std::function<Clock::time_point()> now = Clock::now);

  // A frame of the server's own (presence, errors): bounded by the queue only.
  Pushed push(std::string text);
  // A frame of `sender`, one of `senders` room-mates who may write to this queue.
  Pushed push_from(const std::string& text, const Sender& sender, std::size_t senders);
  // When a waiting sender should try again even without a wake-up: the reader
  // counts as stalled then.
  Clock::time_point stalled_at() const;

  // The server's own last words (an error text or nothing): not counted, so a
  // full queue still ends the way the server decided.
  void push_close(std::string text);
  // Drops what waits and closes with `code` and `reason` once the writer is free.
  void close_now(std::uint16_t code, std::string reason);
  // The connection is gone: nothing more is taken, and waiting senders let go.
  void shut();
  std::optional<Item> pop();

  bool overflowed() const;

 private:
  struct Share {
    const void* sender = nullptr;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::shared_ptr<signal::WakeSignal> waiting;
  };
  using Wakes = std::vector<std::shared_ptr<signal::WakeSignal>>;
  Share& share_locked(const void* sender);
  // Takes the wakes of waiting senders (to notify outside the lock).
  Wakes release_waiting_locked();
  // Queues `text` or overflows; `held` gets the bytes then held.
  Pushed queue_locked(std::string text, const void* sender, std::size_t& held, Wakes& wakes);
  void notify(const Wakes& wakes, std::size_t held);

  const SendQueueLimits limits_;
  std::shared_ptr<signal::WakeSignal> wake_;
  std::atomic<std::size_t>& peak_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::vector<Share> shares_;  // one per room-mate with frames here or waiting
  std::size_t bytes_ = 0;
  Clock::time_point progress_;  // the reader last took a frame, or the queue last filled from empty
  bool overflowed_ = false;
  bool closing_ = false;
};

}  // namespace qev::signal_server::impl
