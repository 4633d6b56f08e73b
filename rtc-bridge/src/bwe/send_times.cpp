#include "bwe/send_times.hpp"

namespace rtc_bridge::bwe {
namespace {

constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 48) - 1;

}  // namespace

void SendTimes::sent(std::uint16_t seq, Micros at_us) {
  // One more than the time, so that a packet sent at 0 is not an empty slot.
  const auto at = (static_cast<std::uint64_t>(at_us) + 1) & kTimeMask;
  slots_[seq % kSlots].store((std::uint64_t{seq} << 48) | at, std::memory_order_relaxed);
}

std::optional<Micros> SendTimes::when(std::uint16_t seq) const {
  const auto slot = slots_[seq % kSlots].load(std::memory_order_relaxed);
  if (slot == 0 || (slot >> 48) != seq) return std::nullopt;
  return static_cast<Micros>(slot & kTimeMask) - 1;
}

}  // namespace rtc_bridge::bwe
