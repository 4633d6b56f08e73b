#pragma once
// Decides from running audio statistics whether someone is speaking: a level
// threshold with separate open and close delays, plus stall detection of the
// statistics themselves. Pure: the caller passes the time with each call.
#include <cstdint>
#include <optional>
#include <variant>

namespace qev::media {

struct SpeakingSample {
  bool has_totals = false;
  double total_energy = 0.0;
  double total_duration = 0.0;  // seconds
  std::optional<std::uint64_t> marker;  // changes whenever the statistics advance
  bool has_level = false;
  float level = 0.0f;  // 0.0 to 1.0
};
struct SpeakingNoSample {};
struct SpeakingReset {};
using SpeakingObservation = std::variant<SpeakingNoSample, SpeakingReset, SpeakingSample>;

enum class GateChange : std::uint8_t { Unchanged, Closed, Open };
enum class StallResult : std::uint8_t { Progressing, Idle, Stalled };

struct StallDetector {
  bool has_duration = false;
  double last_duration = 0.0;
  bool has_marker = false;
  std::uint64_t marker = 0;
  std::uint32_t idle_count = 0;
  std::uint32_t stall_reports = 0;  // never reset

  // `sample` is null for a tick without a sample.
  StallResult check(const SpeakingSample* sample);
};

struct SpeakingReport {
  bool stalled = false;
  GateChange change = GateChange::Unchanged;
};

class SpeakingDetector {
 public:
  static constexpr std::uint64_t kOpenAfterNs = 120'000'000;
  static constexpr std::uint64_t kCloseAfterNs = 1'200'000'000;
  static constexpr float kThreshold = 0.035f;

  // `now_ns` comes from one monotonic clock chosen by the caller.
  SpeakingReport observe(std::uint64_t now_ns, const SpeakingObservation& observation);
  bool open() const { return open_; }

  // The stalls declared so far (at most two more while it stands below 2);
  // only the owner lowers it, once a declared stall has been dealt with.
  std::uint32_t stall_count() const { return stall_.stall_reports; }
  void lower_stall_count() {
    if (stall_.stall_reports > 0) --stall_.stall_reports;
  }
  // Forgets what the statistics looked like (the run of unchanged checks,
  // the totals, the energy and the check grid); the stall count stays.
  void reset_progress();

 private:
  void evaluate_grid(std::uint64_t now, const SpeakingSample* sample, SpeakingReport& report);
  void raise_or_lower(std::uint64_t now, float level);
  GateChange report_change();

  bool above_ = false;
  std::uint64_t above_since_ = 0;
  std::uint64_t last_above_ = 0;
  bool open_ = false;
  StallDetector stall_;
  bool last_has_totals_ = false;
  double last_energy_ = 0.0;
  double last_duration_ = 0.0;
  std::optional<std::uint64_t> changed_at_;
  std::optional<std::uint64_t> evaluated_at_;
  bool reported_ = false;
};

}  // namespace qev::media
