#pragma once
// The pacing rule of every paced video output: a credit that starts at 1.0,
// grows by elapsed seconds x fps, is capped at 1.5, lets a frame pass at 0.8
// or more and then loses 1.
#include <cstdint>
#include <optional>

namespace qev::media {

struct PaceCredit {
  double credit = 1.0;
  std::optional<std::uint64_t> last_delivery;  // nanoseconds
};

inline constexpr double kPaceThreshold = 0.8;
inline constexpr double kPaceCap = 1.5;

// Readiness d at `now`: min(elapsed x fps + credit, 1.5).
double pace_readiness(const PaceCredit& pace, double fps, std::uint64_t now);
// Nanoseconds until readiness reaches the threshold (0 when ready).
std::uint64_t pace_wait_ns(double readiness, double fps);
// Books one delivery at `now` with readiness d (also a free redelivery when d < 0.8).
void pace_deliver(PaceCredit& pace, double readiness, std::uint64_t now);

}  // namespace qev::media
