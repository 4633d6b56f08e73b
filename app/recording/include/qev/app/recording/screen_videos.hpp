#pragma once
// The call's screen recordings as a meeting recording keeps them: a tracker
// that counts the running ones and lists the finished ones (fed by each
// recording's outcome), and the carrying of the finished files into the
// session folder as "video/share-NN.mp4" within the hand-off's limits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/recording/screen_recorder.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/engine/config.hpp"
#include "qev/forms/recording_records.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/rtc/remote_media.hpp"

namespace qev::app::recording {

inline constexpr std::size_t kMaxCarriedVideos = 32;
inline constexpr std::uint64_t kMaxVideoBytes = 4'294'967'296;          // 4 GiB, inclusive
inline constexpr std::uint64_t kMaxCarriedVideoBytes = 17'179'869'184;  // 16 GiB, inclusive
inline constexpr std::chrono::seconds kScreenFinishWait{300};

struct FinishedScreenRecording {
  fs::path file;
  std::chrono::system_clock::time_point started_at{};
  std::optional<std::string> sharer;  // none: the local user's own share
};

class ScreenRecordingTracker : public std::enable_shared_from_this<ScreenRecordingTracker> {
 public:
  // The outcome callback of one screen recording: Started counts it as
  // running, every end stops counting it, Saved lists its file. Every outcome
  // but Started goes on to `next`.
  ScreenOutcomeCallback keeper(std::optional<std::string> sharer, ScreenOutcomeCallback next);
  // Waits until no screen recording runs; false when `limit` ran out first.
  bool wait_idle(std::chrono::milliseconds limit);
  std::vector<FinishedScreenRecording> finished() const;
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::vector<FinishedScreenRecording> finished_;
};

// A copy of `source` at `target`: a hard link where possible, otherwise a
// synced temporary moved into place. "invalid" without a parent folder.
tavro::support::Result<void, RecordingError> place_file(const fs::path& source,
                                                        const fs::path& target);

// The finished recordings carried into `session_folder` in the order they
// started: at most 32, each at most 4 GiB and 16 GiB together; a file that is
// gone (or no regular file) or too large is left out with a warning. The name
// shown is the local user's for the own share, the sharer's track name
// otherwise ("Guest" without a track).
tavro::support::Result<std::vector<forms::CallVideo>, RecordingError> carry_screen_recordings(
    const fs::path& session_folder, std::vector<FinishedScreenRecording> finished,
    const std::string& local_name, const std::vector<forms::TrackEntry>& tracks);

// The call's remote video sinks: every frame goes on to `inner`; a peer's
// screen frames also to the screen recording targets.
class ScreenVideoTaps final : public engine::RemoteVideoSinks {
 public:
  ScreenVideoTaps(std::shared_ptr<ScreenRecordingTargets> targets,
                  std::shared_ptr<engine::RemoteVideoSinks> inner)
      : targets_(std::move(targets)), inner_(std::move(inner)) {}
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view participant_id) override {
    return inner_ ? inner_->camera_sink(participant_id) : nullptr;
  }
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view participant_id) override;

 private:
  std::shared_ptr<ScreenRecordingTargets> targets_;
  std::shared_ptr<engine::RemoteVideoSinks> inner_;
};

inline constexpr std::string_view kScreenErrorKey = "recording:screen";
inline constexpr std::string_view kScreenErrorText =
    "Die Aufnahme des geteilten Bildschirms konnte nicht gespeichert werden. Der Anruf läuft "
    "weiter.";

// A system line for a kept screen recording, once per id, in (at, id) order,
// the list cut to its newest 500.
void add_recording_chat_line(std::vector<forms::ChatMessage>& messages, std::string id,
                             std::string path, std::int64_t at);

// A screen recording's end in the snapshot, while the call of
// `call_generation` is joined: a kept file clears the error entry and gets a
// chat line (`line_id`, `now_ms`); a failure leaves exactly one error entry.
void update_screen_recording_error(surface::App& app, std::uint64_t call_generation,
                                   const ScreenRecordingOutcome& outcome, std::string line_id,
                                   std::int64_t now_ms);

}  // namespace qev::app::recording
