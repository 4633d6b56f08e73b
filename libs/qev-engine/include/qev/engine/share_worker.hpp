#pragma once
// The share worker: every captured frame of a screen share passes the curtain
// gate (which may paint unsafe windows over, hold frames back or stand in a
// placeholder) on its way to the screen track; a 30 Hz heartbeat on the
// worker's own thread emits the gate's placeholders on time and keeps the
// own-window enforcer checking. Any failure stops the share and leaves its
// gate failed, so no later frame can pass.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "qev/capture/pump.hpp"
#include "qev/capture/source.hpp"
#include "qev/curtain/gate.hpp"
#include "qev/engine/capture_enforcer.hpp"
#include "qev/engine/paced_sink.hpp"
#include "qev/rtc/video.hpp"
#include "tavro/support/result.hpp"

namespace qev::engine {

// The heartbeat of a running share.
inline constexpr std::uint64_t kShareTick = 33'333'333;
// A still screen is still taken afresh this often: a viewer whose connection
// came to carry the screen track after the last change gets a picture.
inline constexpr std::uint64_t kStillRefresh = 1'000'000'000;

// Where gated frames go. deliver is called under the gate's lock, one frame at
// a time and in gate order; an error ends the share.
class ScreenSink {
 public:
  virtual ~ScreenSink() = default;
  virtual tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& frame,
                                                            std::uint64_t now) = 0;
  virtual void stop() = 0;
};

// Pushes into the screen track's source; stop closes the source.
std::shared_ptr<ScreenSink> screen_source_sink(std::shared_ptr<rtc::RtcScreenSource> source);

// The token pacing of the camera on the gate's times: frames beyond the rate
// are dropped, which is no error. A share runs it at its capture's rate.
class PacedScreenSink final : public ScreenSink {
 public:
  PacedScreenSink(std::shared_ptr<ScreenSink> downstream, double rate, double start_balance);
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& frame,
                                                    std::uint64_t now) override;
  void stop() override { downstream_->stop(); }
  void set_rate(double frames_per_second);
  double rate();

  std::uint64_t forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<ScreenSink> downstream_;
  std::mutex mu_;
  TokenPacer pacer_;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// The times of one captured frame (nanoseconds of the share's clock) and the
// desktop rectangle it shows, which the gate masks unsafe windows against.
struct FrameTimes {
  std::uint64_t capture_time = 0;
  std::uint64_t arrival_time = 0;
  std::optional<capture::DeskRect> region;
};

struct ShareWorkerError {
  enum class Kind : std::uint8_t { Stopped, FrameInvalid, Sink };
  Kind kind = Kind::Stopped;
  std::string sink_error;  // Sink only
  bool operator==(const ShareWorkerError&) const = default;
};
// "stopped", "screen-frame-invalid" or the sink's own text.
std::string_view text(const ShareWorkerError& e);

// The reason a worker stops itself.
inline constexpr std::string_view kDeliveryFailed = "screen-delivery-failed";

class ShareWorker {
 public:
  // Told once that the worker stopped; no reason when it was stopped from outside.
  using StopReport = std::function<void(std::optional<std::string> reason)>;
  using Outcome = tavro::support::Result<bool, ShareWorkerError>;  // true: a frame went out

  ShareWorker(std::shared_ptr<curtain::ShareGateHandle> gate, std::shared_ptr<ScreenSink> sink,
              std::shared_ptr<capture::Clock> clock, StopReport on_stopped);

  // When the heartbeat is next due; nothing once stopped.
  std::optional<std::uint64_t> next_deadline();
  // On the capture thread, for every frame.
  Outcome gate_frame(const capture::CapturedFrame& frame, const FrameTimes& times);
  // On the worker thread once the deadline came.
  Outcome on_deadline();
  void stop(std::optional<std::string> reason);
  bool running() const { return running_.load(); }
  // True while the viewers have no current picture (nothing sent yet, or a
  // repeat or placeholder since), or when the last picture is kStillRefresh
  // old: a still screen then needs a frame taken without waiting for a change.
  bool wants_frame() const;

 private:
  Outcome fail(ShareWorkerError error);

  const std::shared_ptr<curtain::ShareGateHandle> gate_;
  const std::shared_ptr<ScreenSink> sink_;
  const std::shared_ptr<capture::Clock> clock_;
  const StopReport on_stopped_;
  std::atomic<std::uint64_t> next_due_;
  std::atomic<std::uint64_t> last_tick_;
  std::atomic<bool> running_{true};
  std::atomic<bool> stop_reported_{false};
  std::atomic<bool> wants_frame_{true};
  std::atomic<std::uint64_t> last_picture_{0};
};

// What a running share reports, on the worker's threads (capture or worker):
// a receiver must not block and must not shut the worker down from there.
struct ShareWorkerEvent {
  struct Geometry {
    capture::CaptureGeometry geometry;  // the first, then each change
  };
  struct Stopped {
    std::optional<std::string> reason;  // once
  };
  std::variant<Geometry, Stopped> value;
};
using ShareWorkerEvents = std::function<void(const ShareWorkerEvent&)>;

struct ShareStart {
  std::string source;            // a capture source id
  std::uint32_t frame_rate = 0;  // of the capture: 0 means 30, at most 60
  bool capture_cursor = false;
  // With the curtain on: the applications whose windows are painted over
  // wherever they lie on the shared window (its gate masks, policy of
  // share_gate_policy with the curtain).
  capture::ListedWindows::Listed curtain;
};

// How often the windows of the curtain's applications are looked up.
inline constexpr std::uint64_t kCurtainScan = 100'000'000;

enum class ShareStartError : std::uint8_t {
  CaptureUnavailable,    // "screen-capture-unavailable"
  CurtainRefuses,        // "curtain-refuses-monitor": own windows cannot be kept out here
  GateUnavailable,       // "screen-gate-unavailable"
  ExclusionUnavailable,  // "screen-exclusion-unavailable"
  WorkerUnavailable,     // "screen-worker-unavailable"
};
std::string_view text(ShareStartError e);

// The policy of a new share's gate: a display keeps the own windows out, one
// window needs no exclusion; a window shared with the curtain on has the
// windows of the curtain's applications masked.
curtain::CurtainPolicy share_gate_policy(capture::CaptureSourceKind kind, bool curtain = false);

// A started share: the worker thread, which owns the capture pump and the
// own-window enforcer. Dropping it shuts the share down.
class ShareWorkerHandle {
 public:
  struct Run;
  explicit ShareWorkerHandle(std::shared_ptr<Run> run);
  ~ShareWorkerHandle();
  ShareWorkerHandle(const ShareWorkerHandle&) = delete;
  ShareWorkerHandle& operator=(const ShareWorkerHandle&) = delete;

  // Stops the worker (no reason) and waits for its thread, which stops the
  // capture and takes the own-window marks back. Twice is harmless.
  void shutdown();
  ShareWorker& worker();
  // The share's pacing at its capture's rate.
  PacedScreenSink& pacing();
  CaptureEnforcer& enforcer();
  // How often the worker thread went round its loop: a worker with nothing to
  // send must sleep, never spin.
  std::uint64_t loop_turns() const;

 private:
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

// Starts a share of `start.source` through `gate` (state waiting, policy of
// share_gate_policy) into `sink`. A display share first marks the own windows
// and proves that they carry the mark; under a display server where the marks
// cannot keep them out it refuses with the curtain's refusal.
tavro::support::Result<std::unique_ptr<ShareWorkerHandle>, ShareStartError> start_share_worker(
    const ShareStart& start, std::shared_ptr<curtain::ShareGateHandle> gate,
    std::shared_ptr<ScreenSink> sink, ShareWorkerEvents events,
    std::shared_ptr<capture::Clock> clock = capture::steady_clock(),
    std::shared_ptr<OwnWindowMarks> marks = x11_window_marks());

}  // namespace qev::engine
