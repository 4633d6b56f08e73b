/*
 * Turns a stream of audio observations into an open or closed speaking gate and a separate sign
 * that the source has stalled. Each sample first yields a level, either supplied or derived from
 * the growth of its energy and duration totals. The stall check then runs on a 200 ms grid, and
 * the level moves the gate, which opens and closes only after set delays. Times are passed in by
 * the caller, and a time that runs backwards counts as no time elapsed.
 */
#include <cmath>

#include "qev/media/speaking.hpp"

namespace qev::media {
namespace {

constexpr std::uint64_t kGridNs = 200'000'000;
constexpr std::uint64_t kHoldNs = 279'999'999;
constexpr std::uint32_t kIdleLimit = 8;
constexpr std::uint32_t kMaxStallReports = 2;

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

}  // namespace

StallResult StallDetector::check(const SpeakingSample* sample) {
  // Eight idle checks in a row, about 1.6 s on the grid, make one stall. Reporting it clears the
  // baselines, so the next sample starts a new comparison. After two reports the answer stays
  // Idle.
  auto count_idle = [this] {
    ++idle_count;
    if (idle_count >= kIdleLimit && stall_reports < kMaxStallReports) {
      idle_count = 0;
      ++stall_reports;
      has_duration = false;
      has_marker = false;
      return StallResult::Stalled;
    }
    return StallResult::Idle;
  };
  if (sample == nullptr) return count_idle();

  // Read before the fields below are updated, since they would otherwise always look present.
  const bool baseline = has_duration || has_marker;
  bool progressed = false;
  // A smaller total counts as progress too, as when a source restarts its counters.
  if (sample->has_totals && has_duration &&
      (sample->total_duration - last_duration > 0.001 || sample->total_duration < last_duration)) {
    progressed = true;
  }
  if (sample->marker && has_marker && *sample->marker != marker) progressed = true;
  if (sample->has_totals) {
    has_duration = true;
    last_duration = sample->total_duration;
  }
  if (sample->marker) {
    has_marker = true;
    marker = *sample->marker;
  }
  // Nothing to compare with yet, so this sample only sets the baseline and leaves idle_count
  // alone.
  if (!baseline) return StallResult::Progressing;
  if (progressed) {
    idle_count = 0;
    return StallResult::Progressing;
  }
  return count_idle();
}

void SpeakingDetector::evaluate_grid(std::uint64_t now, const SpeakingSample* sample,
                                     SpeakingReport& report) {
  if (evaluated_at_) {
    const std::uint64_t elapsed = since(now, *evaluated_at_);
    if (elapsed < kGridNs) return;
    // Moves the mark back to the last grid point: 450 ms after it, back is 50 ms and the next
    // check is due 150 ms from now. Late calls thus do not shift the grid.
    const std::uint64_t back = elapsed % kGridNs;
    evaluated_at_ = now > back ? now - back : 0;
  } else {
    evaluated_at_ = now;
  }
  if (stall_.check(sample) == StallResult::Stalled) {
    report.stalled = true;
    last_has_totals_ = false;  // no level from totals across the gap
  }
}

void SpeakingDetector::raise_or_lower(std::uint64_t now, float level) {
  if (level >= kThreshold) {
    last_above_ = now;
    // The opening delay runs from the first loud level of an unbroken run; one quiet level starts
    // it again.
    if (!above_) {
      above_ = true;
      above_since_ = now;
    }
    if (!open_ && since(now, above_since_) >= kOpenAfterNs) open_ = true;
  } else {
    above_ = false;
    // Closing counts from the last loud level, so short gaps between words keep the gate open.
    if (open_ && since(now, last_above_) >= kCloseAfterNs) open_ = false;
  }
}

GateChange SpeakingDetector::report_change() {
  // Each change is reported once; a gate that returns to its reported state in between gives
  // Unchanged.
  if (open_ == reported_) return GateChange::Unchanged;
  reported_ = open_;
  return open_ ? GateChange::Open : GateChange::Closed;
}

void SpeakingDetector::reset_progress() {
  // The report count survives, so the limit on stall reports holds across resets. The gate itself
  // is untouched.
  const std::uint32_t count = stall_.stall_reports;
  stall_ = StallDetector{};
  stall_.stall_reports = count;
  last_has_totals_ = false;
  last_energy_ = 0.0;
  last_duration_ = 0.0;
  changed_at_.reset();
  evaluated_at_.reset();
}

SpeakingReport SpeakingDetector::observe(std::uint64_t now, const SpeakingObservation& observation) {
  SpeakingReport report;
  if (std::holds_alternative<SpeakingReset>(observation)) {
    above_ = false;
    last_above_ = 0;
    open_ = false;
    report.change = report_change();
    return report;
  }
  if (std::holds_alternative<SpeakingNoSample>(observation)) {
    evaluate_grid(now, nullptr, report);
    raise_or_lower(now, 0.0f);
    report.change = report_change();
    return report;
  }

  const auto& s = std::get<SpeakingSample>(observation);
  std::optional<float> derived;
  const bool both_totals = s.has_totals && last_has_totals_;
  // The level is the RMS over the new stretch: energy up by 0.01 over 0.04 s gives sqrt(0.25) =
  // 0.5. Totals that fall give no level.
  if (both_totals && s.total_duration > last_duration_ && s.total_energy >= last_energy_) {
    const auto v = static_cast<float>(
        std::sqrt((s.total_energy - last_energy_) / (s.total_duration - last_duration_)));
    if (std::isfinite(v)) derived = v;
  }
  const bool still = both_totals && s.total_duration == last_duration_;
  last_has_totals_ = s.has_totals;
  last_energy_ = s.total_energy;
  last_duration_ = s.total_duration;
  if (!still) changed_at_ = now;

  // Must follow the updates above, because a stall clears last_has_totals_ and a later assignment
  // would undo that.
  evaluate_grid(now, &s, report);

  if (still) {
    // Unchanged totals within kHoldNs may just mean the source has not refreshed them; after that
    // they count as silence.
    if (changed_at_ && since(now, *changed_at_) <= kHoldNs) {
      report.change = report_change();  // a brief pause keeps the gate as it is
      return report;
    }
    raise_or_lower(now, 0.0f);
  } else if (s.has_level) {
    raise_or_lower(now, s.level);
  } else {
    raise_or_lower(now, derived.value_or(0.0f));
  }
  report.change = report_change();
  return report;
}

}  // namespace qev::media
