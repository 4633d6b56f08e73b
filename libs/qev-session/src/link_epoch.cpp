/*
 * Keeps a version that tells holders of an audio epoch whether it still applies. The high 32 bits
 * count changes begun and the low 32 bits count changes still open, so an epoch is valid only if
 * it was taken with no change open and none has begun since.
 */
#include "qev/session/link_epoch.hpp"

#include <limits>

namespace qev::session {
namespace {
constexpr std::uint64_t kRevoked = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLowMask = 0xffff'ffffULL;
}  // namespace

std::uint64_t EpochSignal::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void EpochSignal::begin_change() {
  if (stack_) stack_->advance();
  std::lock_guard lock(mu_);
  if (version_ == kRevoked) return;
  const std::uint64_t high = version_ >> 32;
  const std::uint64_t low = version_ & kLowMask;
  // A full half revokes for good instead of wrapping or carrying into the other half.
  if (high == kLowMask || low == kLowMask) {
    version_ = kRevoked;
    return;
  }
  // From 0, a begin gives high 1 and low 1; completing it gives high 1 and low 0, which no longer
  // equals the old version.
  version_ = ((high + 1) << 32) | (low + 1);
}

void EpochSignal::complete_change() {
  std::lock_guard lock(mu_);
  // A completion without an open change also revokes, since subtracting would borrow from the high
  // half.
  if (version_ == kRevoked || (version_ & kLowMask) == 0) {
    version_ = kRevoked;
    return;
  }
  version_ -= 1;
}

void EpochSignal::revoke() {
  if (stack_) stack_->end();
  std::lock_guard lock(mu_);
  version_ = kRevoked;
}

bool AudioEpoch::valid() const {
  return signal && (version & kLowMask) == 0 && !signal->ended() && signal->version() == version;
}

}  // namespace qev::session
