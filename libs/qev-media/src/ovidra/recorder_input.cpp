// The recorder input: every block the microphone delivers, and the decisions
// on when enough voice was heard.
#include "recorder_state.hpp"

#include <algorithm>

namespace qev::media::impl {

namespace ol = ovidra_limits;

OvidraPhase RecorderState::decide_at_deadline() const {
  // Enough voice alone does not suffice: without a signature the answer is still retry.
  if (analyzer->voiced_seconds() >= ol::kEnoughVoice)
    if (auto sig = analyzer->signature_bytes()) return OvidraPhase::ready(*sig);
  return OvidraPhase::retry();
}

// This empties the analyzer, so a signature must be read before the call. A stored outcome also
// makes recorder_push ignore later blocks.
void RecorderState::store_outcome(OvidraPhase phase) {
  outcome = phase;
  analyzer->reset();
  deadline.reset();
  progress.reset();
}

void recorder_push(RecorderState& s, std::span<const float> samples, double rate) {
  std::unique_lock lock(s.mu);
  if (s.stop_requested() || s.finished.load() || s.outcome) return;
  if (s.deadline && s.clock->now() >= *s.deadline) {
    s.store_outcome(s.decide_at_deadline());  // the late block is not analysed
  } else if (s.analyzer->push(samples, rate) != OvidraAnalyzer::Push::Accepted) {
    s.store_outcome(OvidraPhase::failed(3));  // unusable audio
  } else {
    const double voiced = s.analyzer->voiced_seconds();
    std::optional<std::array<std::uint8_t, 5>> sig;
    // Between kEnoughVoice and kAllVoice the signature waits for a pause of kPause; from kAllVoice
    // on it is taken at once. If none comes back, listening continues.
    if (voiced >= ol::kEnoughVoice && (voiced >= ol::kAllVoice || s.analyzer->silence_run() >= ol::kPause))
      sig = s.analyzer->signature_bytes();
    if (sig)
      s.store_outcome(OvidraPhase::ready(*sig));
    else if (s.analyzer->total_seconds() >= ol::kGiveUp && voiced < ol::kEnoughVoice)
      s.store_outcome(OvidraPhase::retry());
    else
      s.progress = std::min(voiced / ol::kEnoughVoice, 1.0);
  }
  ++s.change_counter;
  lock.unlock();
  // Unlocking first lets the worker take mu as soon as it wakes.
  s.changed.notify_one();
}

}  // namespace qev::media::impl
