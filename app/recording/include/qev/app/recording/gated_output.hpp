#pragma once
// The output the local share worker delivers every frame to that passed the
// curtain gate: fresh frames paced to the share's rate, each passed frame on
// to the call's screen source, offered to the share's recorder (the pixels
// shared, never copied) and copied once into the frame hub as the sharer's
// own preview. The first frame that differs from what the sharing bridge
// expects (or any frame while the share is not recordable or its gate holds
// frames back) is reported once, until the bridge expects again.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qev/app/recording/screen_recorder.hpp"
#include "qev/engine/share_worker.hpp"
#include "qev/media/frame_hub.hpp"

namespace qev::app::recording {

// The notification of a frame the bridge did not expect.
inline constexpr std::uint8_t kFrameNotice = 3;

// Nanoseconds between two fresh frames at `fps`: at most 30 a second, 0 as 1.
std::uint64_t share_frame_interval(std::uint32_t fps);

class GatedScreenOutput final : public engine::ScreenSink {
 public:
  using Notify = std::function<void(std::uint8_t kind, std::uint64_t share_value)>;
  // The share track's on/off handle.
  using TrackSwitch = std::function<void(bool on)>;
  // What was delivered last, or what the bridge expects.
  struct Frame {
    std::uint32_t width = 0, height = 0;
    bool fresh = false;
    std::uint64_t share_value = 0;
    bool operator==(const Frame&) const = default;
  };

  // `source` is the call's screen source (its stop closes it); `recorder` the
  // share's own (none: one with the refusing writer).
  GatedScreenOutput(std::shared_ptr<engine::ScreenSink> source, TrackSwitch track_switch,
                    std::shared_ptr<media::FrameHub> hub, Notify notify,
                    std::shared_ptr<ScreenRecorder> recorder);

  // On the share worker's thread under the gate's lock. Fails without a
  // detail once stopped; a refusal of the source comes back unchanged.
  tavro::support::Result<void, std::string> deliver(const curtain::GateOutput& frame,
                                                    std::uint64_t stamp) override;
  // Ends the recording, turns the track off, closes the source, ends the preview.
  void stop() override;

  // The sharing bridge's settings.
  void set_fps(std::uint32_t fps) { fps_.store(fps); }
  std::uint32_t fps() const { return fps_.load(); }
  void set_share_value(std::uint64_t value) { share_value_.store(value); }
  void set_recordable(bool recordable) { recordable_.store(recordable); }
  // The last delivered frame, if any.
  std::optional<Frame> last_delivered() const;
  // The bridge has seen `seen`; `passing` is the gate's state now. While the
  // gate holds frames back the report stays spent unless `rearm`.
  void expect(const Frame& seen, bool passing, bool rearm);
  // The next frame that differs is reported again.
  void rearm();

  // A start request of the meeting recording for the local share: refused
  // once the output stopped, before the share is recordable or while the gate
  // holds frames back. True when the recording of `key` runs afterwards.
  bool start_recording(const ScreenRecordingKey& key, std::filesystem::path folder, bool passing,
                       ScreenOutcomeCallback outcome);

  const std::shared_ptr<ScreenRecorder>& recorder() const { return recorder_; }
  bool active() const { return active_.load(); }
  bool held() const { return held_.load(); }

 private:
  friend void close_share_output(GatedScreenOutput& output, engine::ShareWorkerHandle* worker);
  const std::shared_ptr<engine::ScreenSink> source_;
  const TrackSwitch track_switch_;
  const std::shared_ptr<media::FrameHub> hub_;
  const Notify notify_;
  const std::shared_ptr<ScreenRecorder> recorder_;
  std::atomic<std::uint32_t> fps_{30};
  std::atomic<std::uint64_t> share_value_{0};
  std::atomic<bool> active_{true};
  std::atomic<bool> recordable_{false};
  std::atomic<bool> held_{true};

  mutable std::mutex mu_;
  // The time stamp of the last fresh frame passed on.
  std::optional<std::uint64_t> last_fresh_at_;
  std::optional<Frame> last_;
  Frame expected_;
  bool expected_known_ = false;  // the freshness is unknown until the bridge expects
  bool reported_ = false;
};

// The release of a local share: the output and its recording stopped, the
// share worker shut down, every worker of the recorder joined (one that
// ended by an exception is logged). Blocks: runs on the blocking pool.
void close_share_output(GatedScreenOutput& output, engine::ShareWorkerHandle* worker);

}  // namespace qev::app::recording
