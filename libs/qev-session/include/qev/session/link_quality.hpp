#pragma once
// The connection quality of a peer link from two statistics samples: packet
// loss of received audio between them, refined by the round-trip time.
#include <cstdint>
#include <optional>

namespace qev::session {

struct QualityBaseline {
  bool valid = false;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
};

struct QualitySample {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::optional<double> round_trip_seconds;
};

// The level for this sample (0 good, 1 fair, 2 poor, 255 unknown), or nothing
// when the quality stays as it is; moves the baseline on.
std::optional<std::uint8_t> next_quality(QualityBaseline& baseline, const QualitySample& sample,
                                         std::uint8_t current);

}  // namespace qev::session
