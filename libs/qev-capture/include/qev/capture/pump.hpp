#pragma once
// The capture pump: one monitor or window captured on its own thread
// (kCaptureThreadName) for the duration of a share, paced by the share's
// frame rate and handed frame by frame to the share's sink.
//
// The capture library (X11): captured images, area-weighted scaling, thumbnails and shape plans;
// the source catalogue (RandR monitors, the window manager's client list, owners through
// X-Resource); this pump (MIT-SHM, Composite, DAMAGE pacing, excluded windows painted out of
// display frames, buffers reused from a small pool); remote input rules (key flags within the
// wire's mask) and XTest injection (wheel clicks keep their remainder); and the shown windows of
// listed applications with their places, for the curtain. `tools/capture-window-helper` owns the
// test windows of the Xvfb tests, with a WM_CLASS of their own when asked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "qev/capture/frame.hpp"
#include "qev/capture/mask.hpp"
#include "qev/capture/source.hpp"
#include "tavro/support/geometry.hpp"

namespace qev::capture {

// "qev-screen-capture", shortened to the 15 characters Linux allows.
inline constexpr char kCaptureThreadName[] = "qev-screen-cap";

// A monotonic clock in nanoseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now() = 0;
};
std::shared_ptr<Clock> steady_clock();

// The share's admission policy; called on the capture thread.
class AdmissionPolicy {
 public:
  virtual ~AdmissionPolicy() = default;
  virtual bool admit(std::uint64_t capture_time, std::uint64_t now) = 0;
  virtual bool poll_idle(std::uint64_t now) = 0;
  virtual void on_end() = 0;
};

// The part of the desktop a frame shows.
using CoveredRect = DeskRect;

struct CaptureFrameMeta {
  std::uint64_t sequence = 0;
  std::uint64_t capture_time = 0;
  std::uint64_t delivered_at = 0;
  std::optional<CoveredRect> covered;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void deliver(CapturedFrame frame, const CaptureFrameMeta& meta) = 0;
};

struct CaptureGeometry {
  double x = 0, y = 0, width = 0, height = 0;  // the covered desktop rectangle
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  CaptureSourceKind source_kind = CaptureSourceKind::Display;
  bool operator==(const CaptureGeometry&) const = default;
};

// Kind 0: the first geometry; 1: a changed geometry; 2: the end of the run.
struct CaptureEvent {
  std::uint64_t kind = 0;
  std::optional<CaptureGeometry> geometry;
  std::optional<CaptureStatus> status;
};
using CaptureObserver = std::function<void(const CaptureEvent&)>;

// Passes the first geometry, then only changes, then the end exactly once.
class GeometryListener {
 public:
  explicit GeometryListener(CaptureObserver observer) : observer_(std::move(observer)) {}
  void report_geometry(const CaptureGeometry& value);
  bool report_end(CaptureStatus status);

 private:
  CaptureObserver observer_;
  std::mutex mutex_;
  int phase_ = 0;
  std::optional<CaptureGeometry> last_;
};

// The desktop rectangle the last delivered frame showed, read by other threads.
class CoveredSlot {
 public:
  using Value = tavro::support::Rect;
  void set(std::optional<Value> v) {
    std::lock_guard lock(mutex_);
    value_ = v;
  }
  std::optional<Value> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Value> value_;
};

// The captured monitor or window on the desktop.
using ItemRect = DeskRect;

// What one pump run keeps between frames.
// Pixel buffers of delivered frames come back here when their last holder
// lets go, so a run does not fault in fresh pages for every frame (a 1080p
// frame is 8 MiB). At most kKept wait; the rest are freed.
class PixelPool : public std::enable_shared_from_this<PixelPool> {
 public:
  static constexpr std::size_t kKept = 3;
  // A returned buffer (old bytes kept, the caller overwrites them) or an empty one.
  std::vector<std::uint8_t> take();
  // The frame's shared, immutable bytes; they come back here when released.
  std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes);
  std::size_t waiting();
  // Takes back a buffer that was not handed on.
  void give(std::vector<std::uint8_t> bytes);

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;  // guarded by mu_
};

struct RunState {
  std::chrono::nanoseconds frame_interval{33'333'333};
  std::optional<std::uint64_t> next_deadline;
  std::uint64_t sequence = 0;
  std::uint64_t last_capture_time = 0;
  CaptureSourceKind source_kind = CaptureSourceKind::Display;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<AdmissionPolicy> admission;
  std::shared_ptr<FrameSink> sink;
  std::shared_ptr<GeometryListener> geometry;
  std::shared_ptr<CoveredSlot> covered_slot;
  std::shared_ptr<PixelPool> pixels = std::make_shared<PixelPool>();
};

struct CaptureSettings {
  std::optional<std::string> source;
  std::uint32_t frame_rate = 0;  // 0 means 30; above 60 counts as 60
  bool capture_cursor = false;
};

// 1 s / the clamped rate.
std::chrono::nanoseconds frame_interval_for(std::uint32_t frame_rate);

class CaptureRun;

class CapturePump {
 public:
  CapturePump(std::shared_ptr<Clock> clock, std::shared_ptr<AdmissionPolicy> admission);
  ~CapturePump();
  CapturePump(const CapturePump&) = delete;
  CapturePump& operator=(const CapturePump&) = delete;

  // Failed "screen-devices-disabled", Busy, SourceUnavailable or Failed
  // "capture-unavailable". Every successful start ends in exactly one
  // end event for the observer; a start after that event finds the pump
  // free (Busy only when called by the observer itself).
  Result<void, CaptureStatus> start(const CaptureSettings& settings, std::shared_ptr<FrameSink> sink,
                                    CaptureObserver observer);
  // Ends the running capture, if any, and waits for its thread.
  void stop();
  const std::shared_ptr<CoveredSlot>& covered_slot() const { return covered_slot_; }

  // The frame step, for pixels the source has packed and made opaque (rows
  // of width * 4 bytes, in a buffer best taken from the run's pool):
  // delivered (true), not delivered (false) or the error that ends the run.
  static Result<bool, CaptureError> map_packed(RunState& state, std::vector<std::uint8_t> packed,
                                               std::uint32_t width, std::uint32_t height, ItemRect item,
                                               std::chrono::nanoseconds age);
  static std::chrono::nanoseconds time_to_deadline(const RunState& state);
  static bool poll_idle(RunState& state);
  static void finish_run(RunState& state, CaptureStatus status);

 private:
  struct Running;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AdmissionPolicy> admission_;
  std::shared_ptr<CoveredSlot> covered_slot_ = std::make_shared<CoveredSlot>();
  std::unique_ptr<Running> thread_;
};

}  // namespace qev::capture
