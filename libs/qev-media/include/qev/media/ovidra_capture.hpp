#pragma once
// The Ovidra capture's recorder: the thread "qev-ovidra" drives a capture
// source whose blocks feed the sound analysis, gives the listening a window of
// 5 seconds on the recorder's clock and publishes its phases: preparing,
// listening with a progress, then ready with the five signature bytes, retry
// (not enough voice) or failed with a capture code.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qev/media/frame_hub.hpp"
#include "qev/media/status_watch.hpp"
#include "qev/media/worker_microphone.hpp"
#include "tavro/support/result.hpp"

namespace qev::media {

struct OvidraPhase {
  enum class Kind : std::uint8_t { Preparing, Listening, Ready, Retry, Failed };
  Kind kind = Kind::Preparing;
  double progress = 0.0;                    // Listening: 0..1
  std::array<std::uint8_t, 5> signature{};  // Ready
  std::uint8_t failure = 0;                 // Failed: a capture code

  static OvidraPhase listening(double p) { return {Kind::Listening, p, {}, 0}; }
  static OvidraPhase ready(std::array<std::uint8_t, 5> s) { return {Kind::Ready, 0.0, s, 0}; }
  static OvidraPhase retry() { return {Kind::Retry, 0.0, {}, 0}; }
  static OvidraPhase failed(std::uint8_t code) { return {Kind::Failed, 0.0, {}, code}; }
  bool operator==(const OvidraPhase&) const = default;
};

// The sound analysis the recorder feeds. It keeps microphone audio, so every
// reset (and its release) zeroes its buffers.
class OvidraAnalyzer {
 public:
  enum class Push : std::uint8_t { Accepted, RefusedRate, RefusedSample };
  virtual ~OvidraAnalyzer() = default;
  virtual Push push(std::span<const float> samples, double rate) = 0;
  virtual double voiced_seconds() const = 0;
  virtual double total_seconds() const = 0;
  virtual double silence_run() const = 0;
  virtual std::optional<std::array<std::uint8_t, 5>> signature_bytes() const = 0;
  virtual void reset() = 0;
};

// The analysis of the five-byte signature: brightness, loudness spread,
// starts and stops per voiced second, crossing-rate spread, voiced length.
std::unique_ptr<OvidraAnalyzer> make_sound_analysis();

namespace ovidra_limits {
inline constexpr std::uint64_t kWindowNs = 5'000'000'000;
inline constexpr double kEnoughVoice = 3.0, kAllVoice = 5.0, kPause = 0.3, kGiveUp = 6.0;
}  // namespace ovidra_limits

namespace impl {
struct RecorderState;
}

class OvidraRecorder {
 public:
  // Starts "qev-ovidra"; fails with 4 when no thread could be made.
  static tavro::support::Result<OvidraRecorder, std::uint8_t> spawn(
      std::unique_ptr<CaptureSource> source, std::optional<std::string> device,
      std::shared_ptr<MonotonicClock> clock, std::unique_ptr<OvidraAnalyzer> analyzer);
  // The phases; the channel closes when the thread has ended. A stopped
  // recorder publishes no final phase.
  const WatchReader<OvidraPhase>& phases() const { return phases_; }
  // One-way; the worker leaves its loop at the next wake-up.
  void request_stop() const;
  bool stop_requested() const;
  // Set once the worker is done with the source, before its last phase.
  bool finished() const;
  // Wakes the worker to look at the clock again (after a clock of its own moved).
  void wake() const;
  // 255 when the source was reset and stopped cleanly, else 5; nothing while
  // the worker still runs after `timeout`.
  std::optional<std::uint8_t> wait_finished(std::chrono::milliseconds timeout) const;

 private:
  OvidraRecorder(std::shared_ptr<impl::RecorderState> state, WatchReader<OvidraPhase> phases)
      : state_(std::move(state)), phases_(std::move(phases)) {}
  std::shared_ptr<impl::RecorderState> state_;
  WatchReader<OvidraPhase> phases_;
};

}  // namespace qev::media
