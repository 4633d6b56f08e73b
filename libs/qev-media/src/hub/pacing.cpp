// The shared pacing rule of paced video outputs.
#include "qev/media/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace qev::media {

double pace_readiness(const PaceCredit& pace, double fps, std::uint64_t now) {
  double elapsed = 0;
  if (pace.last_delivery && now > *pace.last_delivery) {
    const std::uint64_t ns = now - *pace.last_delivery;
    elapsed = double(ns / 1'000'000'000u) + double(ns % 1'000'000'000u) / 1e9;
  }
  return std::min(elapsed * fps + pace.credit, kPaceCap);
}

std::uint64_t pace_wait_ns(double readiness, double fps) {
  if (readiness >= kPaceThreshold || !(fps > 0)) return 0;
  return static_cast<std::uint64_t>(std::ceil((kPaceThreshold - readiness) / fps * 1e9));
}

void pace_deliver(PaceCredit& pace, double readiness, std::uint64_t now) {
  pace.credit = readiness >= kPaceThreshold ? readiness - 1 : readiness;
  pace.last_delivery = pace.last_delivery ? std::max(*pace.last_delivery, now) : now;
}

}  // namespace qev::media
