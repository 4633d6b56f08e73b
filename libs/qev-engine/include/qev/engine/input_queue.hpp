#pragma once
// Remote-control input for a remote sharer bypasses the command queue: it
// waits here, bounded at 128 entries, where a run of pointer moves, drags or
// held-key syncs of one share collapses into its newest entry, and a flood
// or a malformed input revokes the control instead of piling up.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qev/engine/command.hpp"
#include "qev/signal/queue.hpp"

namespace qev::engine {

inline constexpr std::size_t kInputQueueLimit = 128;

struct RevokedShare {
  std::string sharer;
  std::uint32_t generation = 0;
  std::uint64_t token = 0;
  bool operator==(const RevokedShare&) const = default;
};

class InputQueue {
 public:
  // `wake` is the session loop's wake-up signal.
  explicit InputQueue(std::shared_ptr<signal::WakeSignal> wake);

  enum class Offer : std::uint8_t {
    Taken,    // queued, merged or dropped as surplus
    Refused,  // the share is revoked
    Revoke,   // invalid or flooding: the queue was emptied and the share revoked
  };
  // Under the lock: the queue's part of a new input (validation, merge, bound).
  Offer offer(share::RemoteInput input);

  // Removes the share's queued inputs and remembers it as revoked.
  void revoke(const RevokedShare& share);
  // Empties the queue and forgets the revoked share.
  void reset();
  // The oldest input, for the session loop.
  std::optional<share::RemoteInput> pop();

  std::size_t size() const;
  std::optional<RevokedShare> revoked() const;

 private:
  std::shared_ptr<signal::WakeSignal> wake_;
  mutable std::mutex mu_;
  std::deque<share::RemoteInput> queue_;
  std::optional<RevokedShare> revoked_;
};

}  // namespace qev::engine
