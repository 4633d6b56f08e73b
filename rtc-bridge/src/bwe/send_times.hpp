#pragma once
// When each packet really left: the transport-wide sequence number and the
// time, written as a packet passes from the RTP session to the transport. The
// session's own send times are the packets' media times (a frame's capture
// time), which miss every wait in our encoders, queues and threads: on a
// busy machine those read as a queue on the path.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "bwe/bandwidth_estimator.hpp"

namespace rtc_bridge::bwe {

class SendTimes {
 public:
  // The newest this many packets are kept (seconds of sending at any rate a
  // connection reaches); an older one's slot holds a newer packet.
  static constexpr std::size_t kSlots = 8192;

  // Any thread; `at_us` from 0 to 2^48.
  void sent(std::uint16_t seq, Micros at_us);
  // When `seq` left, if it is still kept.
  std::optional<Micros> when(std::uint16_t seq) const;

 private:
  // Sequence number in the top 16 bits, time below; 0 for an empty slot.
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
};

}  // namespace rtc_bridge::bwe
