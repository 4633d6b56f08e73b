#include "qev/rtc/audio_epoch.hpp"

namespace qev::rtc {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kLowMask = 0xFFFF'FFFFull;

}  // namespace

void EpochSignal::advance() {
  {
    std::lock_guard lock(mu_);
    const std::uint64_t v = version_.load();
    const std::uint64_t upper = v >> 32, lower = v & kLowMask;
    if (upper >= kLowMask - 1 || lower == kLowMask) version_.store(kAllOnes);
    else version_.store(v + (std::uint64_t{1} << 32) + 1);
  }
  std::uint64_t v = version_.load();
  for (;;) {
    if (v == kAllOnes) return;
    const std::uint64_t next = (v & kLowMask) == 0 ? kAllOnes : v - 1;
    if (version_.compare_exchange_weak(v, next)) return;
  }
}

AudioEpoch AudioEpoch::of(std::shared_ptr<EpochSignal> signal) {
  const std::uint64_t seen = signal ? signal->version() : 0;
  return AudioEpoch{std::move(signal), seen};
}

bool AudioEpoch::valid() const {
  return signal && (seen & kLowMask) == 0 && !signal->ended() && signal->version() == seen;
}

}  // namespace qev::rtc
