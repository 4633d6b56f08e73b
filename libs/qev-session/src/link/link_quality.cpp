/*
 * Rates a link from cumulative packet counters and a round-trip time: level 0, 1 or 2, or 255 when
 * neither says anything. The caller's baseline holds the previous counters, so loss is judged per
 * interval and the calls depend on each other.
 */
#include "qev/session/link_quality.hpp"

#include <algorithm>
#include <cmath>

namespace qev::session {
namespace {

std::optional<double> usable_rtt(const std::optional<double>& rtt) {
  if (rtt && std::isfinite(*rtt) && *rtt >= 0) return rtt;
  return std::nullopt;
}

std::uint8_t rtt_level(double rtt) { return rtt <= 0.25 ? 0 : rtt <= 0.5 ? 1 : 2; }

}  // namespace

std::optional<std::uint8_t> next_quality(QualityBaseline& baseline, const QualitySample& sample,
                                         std::uint8_t current) {
  const auto rtt = usable_rtt(sample.round_trip_seconds);
  std::optional<std::uint8_t> level;
  if (baseline.valid && sample.received >= baseline.received && sample.lost >= baseline.lost) {
    const std::uint64_t d_recv = sample.received - baseline.received;
    const std::uint64_t d_lost = sample.lost - baseline.lost;
    baseline = {true, sample.received, sample.lost};
    // A sum below one of its addends has wrapped, so the total saturates. With 97 new packets
    // received and 3 lost, loss is 0.03 and the level 1; a round trip of 0.6 s raises it to 2.
    const std::uint64_t total = d_recv + d_lost < d_recv ? UINT64_MAX : d_recv + d_lost;
    if (total > 0) {
      const double loss = static_cast<double>(d_lost) / static_cast<double>(total);
      std::uint8_t l = loss <= 0.02 ? 0 : loss <= 0.08 ? 1 : 2;
      if (rtt) l = std::max(l, rtt_level(*rtt));
      level = l;
    }
  } else {
    // A first sample, or a counter that ran backwards, only sets the baseline; the level then
    // rests on the round trip alone.
    baseline = {true, sample.received, sample.lost};
  }
  if (!level) {
    if (rtt) level = rtt_level(*rtt);
    else if (current == 255) return std::nullopt;
    else level = 255;
  }
  if (current == 255 || current != *level) return level;
  return std::nullopt;
}

}  // namespace qev::session
