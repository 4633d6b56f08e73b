/*
 * Passes gated screen frames to the share's source and, once the source has taken one, offers its
 * pixels to the recorder and publishes them as the sharer's preview. All of deliver's bookkeeping
 * runs under mu_, while active_ and held_ are atomics that are also touched without it. Once stop
 * or close_share_output clears active_, deliver answers with an empty error and start_recording
 * refuses. The notice goes out once and stays silent until expect or rearm allows it again.
 */
#include "qev/app/recording/gated_output.hpp"

#include <algorithm>
#include <limits>

#include "qev/session/session_time.hpp"

namespace qev::app::recording {

namespace {

// The sharer's own preview: a screen without a participant.
const media::FrameRole kLocalScreen{media::FrameKind::Screen, std::nullopt};

// Only these two kinds are held to the share's rate and move last_fresh_at_; frames of another
// kind pass at any time.
bool fresh_kind(curtain::GateOutput::Kind kind) {
  return kind == curtain::GateOutput::Kind::Passed || kind == curtain::GateOutput::Kind::Masked;
}

}  // namespace

// The clamp also keeps the divisor above zero: 0 fps counts as 1 and gives 1'000'000'000 ns, 60
// counts as 30 and gives 33'333'333 ns.
std::uint64_t share_frame_interval(std::uint32_t fps) {
  const std::uint32_t rate = std::clamp<std::uint32_t>(fps, 1, 30);
  return 1'000'000'000ull / rate;
}

GatedScreenOutput::GatedScreenOutput(std::shared_ptr<engine::ScreenSink> source,
                                     TrackSwitch track_switch, std::shared_ptr<media::FrameHub> hub,
                                     Notify notify, std::shared_ptr<ScreenRecorder> recorder)
    : source_(std::move(source)),
      track_switch_(std::move(track_switch)),
      hub_(std::move(hub)),
      notify_(std::move(notify)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<ScreenRecorder>()) {}

tavro::support::Result<void, std::string> GatedScreenOutput::deliver(
    const curtain::GateOutput& frame, std::uint64_t stamp) {
  const auto dropped = [] { return tavro::support::Err(std::string()); };
  if (!active_.load()) return dropped();
  std::lock_guard lock(mu_);
  // Asked again under the lock, because stop clears the flag before it takes mu_: a call that
  // waited here meanwhile must not reach a stopped source.
  if (!active_.load()) return dropped();
  const bool fresh = fresh_kind(frame.kind);
  // No fresh frame passes before its interval has gone by since the last
  // one passed, so viewers never get frames closer than their rate.
  const std::uint64_t interval = share_frame_interval(fps_.load());
  const std::optional<std::uint64_t> due =
      last_fresh_at_ ? std::optional(session::after(*last_fresh_at_, interval)) : std::nullopt;
  // An early frame is skipped but reported as success, before source, recorder or preview see it.
  if (fresh && due && stamp < *due) return {};
  // The source comes first. If it fails, last_fresh_at_ stays as it was, so the failed frame does
  // not use up an interval.
  auto passed = source_->deliver(frame, stamp);
  if (!passed) return passed;
  if (frame.pixels)
    recorder_->offer(GatedFrame{static_cast<std::uint32_t>(frame.kind), frame.pixels, frame.stride,
                                frame.width, frame.height, frame.format},
                     stamp);
  if (fresh) last_fresh_at_ = stamp;

  // Both casts below need these bounds; a frame outside them only misses the preview and still
  // counts as delivered.
  if (hub_ && frame.pixels && frame.stride <= std::numeric_limits<std::uint32_t>::max() &&
      frame.format <= static_cast<std::uint8_t>(media::PixelLayout::Nv12)) {
    // The hub keeps its frames on its own clock.
    auto preview = media::FrameImage::make(
        frame.width, frame.height, static_cast<media::PixelLayout>(frame.format),
        static_cast<std::uint32_t>(frame.stride), hub_->now(),
        std::vector<std::uint8_t>(frame.pixels->begin(), frame.pixels->end()));
    if (preview) {
      hub_->set_live(kLocalScreen, true);
      hub_->publish(kLocalScreen, std::move(preview).value());
    }
  }

  const std::uint64_t value = share_value_.load();
  last_ = Frame{frame.width, frame.height, fresh, value};
  // A notice is due when the frame differs from what expect stored, or while recording is not
  // possible or held. notify_ runs with mu_ held.
  if (!reported_ && (!expected_known_ || expected_.fresh != fresh ||
                     expected_.width != frame.width || expected_.height != frame.height ||
                     expected_.share_value != value || !recordable_.load() || held_.load())) {
    reported_ = true;
    if (notify_) notify_(kFrameNotice, value);
  }
  return {};
}

void GatedScreenOutput::stop() {
  // Cleared before the lock is taken, so new frames turn back at once while a delivery under way
  // still finishes before the source stops.
  active_.store(false);
  recorder_->stop();
  if (track_switch_) track_switch_(false);
  std::lock_guard lock(mu_);
  source_->stop();
  if (hub_) hub_->set_live(kLocalScreen, false);
}

std::optional<GatedScreenOutput::Frame> GatedScreenOutput::last_delivered() const {
  std::lock_guard lock(mu_);
  return last_;
}

void GatedScreenOutput::expect(const Frame& seen, bool passing, bool rearm) {
  held_.store(!passing);
  std::lock_guard lock(mu_);
  expected_ = seen;
  expected_known_ = true;
  // A held expectation without rearm leaves an earlier notice standing, so it is not repeated.
  if (passing || rearm) reported_ = false;
}

void GatedScreenOutput::rearm() {
  std::lock_guard lock(mu_);
  reported_ = false;
}

bool GatedScreenOutput::start_recording(const ScreenRecordingKey& key, std::filesystem::path folder,
                                        bool passing, ScreenOutcomeCallback outcome) {
  if (!active_.load()) return false;
  held_.store(!passing);
  return recorder_->start(key, std::move(folder), recordable_.load(), passing, std::move(outcome));
}

void close_share_output(GatedScreenOutput& output, engine::ShareWorkerHandle* worker) {
  // These steps come again in output.stop(), but done here they have frames, recording and track
  // switched off before the worker shuts down.
  output.active_.store(false);
  output.recorder_->stop();
  if (output.track_switch_) output.track_switch_(false);
  if (worker) worker->shutdown();
  output.stop();
  // Joined in order; a worker that ended by an exception is logged.
  output.recorder_->close_and_join();
}

}  // namespace qev::app::recording
