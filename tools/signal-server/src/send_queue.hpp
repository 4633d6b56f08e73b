#pragma once
// The frames waiting for one connection's writer. They come from the other
// participants, at their pace, so the queue is bounded in frames and bytes:
// a frame that does not fit overflows it. An overflowed queue drops what
// waits and takes nothing more; its connection is closed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qev/signal/queue.hpp"

namespace qev::signal_server::impl {

struct SendQueueLimits {
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

class SendQueue {
 public:
  struct Item {
    std::string text;
    bool close = false;  // close the connection after `text` (when not empty)
  };
  enum class Pushed : std::uint8_t {
    Queued = 0,
    Overflowed = 1,  // this frame did not fit: the queue overflowed now
    Refused = 2,     // the queue had overflowed (or closed) before
  };

  // `wake` is notified on every change; `peak` follows the most bytes any queue held.
  SendQueue(SendQueueLimits limits, std::shared_ptr<signal::WakeSignal> wake, std::atomic<std::size_t>& peak);

  Pushed push(std::string text);
  // The server's own last words (an error text or nothing): not counted, so a
  // full queue still ends the way the server decided.
  void push_close(std::string text);
  std::optional<Item> pop();

  bool overflowed() const;

 private:
  void notify();

  const SendQueueLimits limits_;
  std::shared_ptr<signal::WakeSignal> wake_;
  std::atomic<std::size_t>& peak_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
  bool closing_ = false;
};

}  // namespace qev::signal_server::impl
