#pragma once
// The audio epoch of one peer connection: a version that changes while an ICE
// change waits to be handled, so that media checks taken meanwhile count as
// stale. The upper half counts begun changes, the lower half those still
// waiting; all ones means revoked. The ended flag is shared by every signal
// of a link and set when the link closes. The stack's own signal, bound to the
// connection, follows: advanced on each change, ended on revocation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qev/rtc/audio_epoch.hpp"

namespace qev::session {

class EpochSignal {
 public:
  explicit EpochSignal(std::shared_ptr<std::atomic<bool>> ended,
                       std::shared_ptr<rtc::EpochSignal> stack = std::make_shared<rtc::EpochSignal>())
      : ended_(std::move(ended)), stack_(std::move(stack)) {}

  std::uint64_t version() const;
  bool ended() const { return ended_ && ended_->load(); }
  // An ICE change was queued: both halves grow by one (all ones on overflow).
  void begin_change();
  // The queued change was taken: the lower half shrinks by one.
  void complete_change();
  void revoke();
  // The epoch to bind to the connection.
  rtc::AudioEpoch stack_epoch() const { return rtc::AudioEpoch::of(stack_); }

 private:
  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::shared_ptr<rtc::EpochSignal> stack_;
};

// A signal with the version seen when the epoch was taken.
struct AudioEpoch {
  std::shared_ptr<EpochSignal> signal;
  std::uint64_t version = 0;

  // No change waiting when taken, not ended, and nothing changed since.
  bool valid() const;
};

}  // namespace qev::session
