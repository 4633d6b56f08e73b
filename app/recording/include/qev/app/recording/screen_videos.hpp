#pragma once
// The call's screen recordings as a meeting recording sees them: their
// outcomes fed into the hand-off's tracker and shown in the snapshot, and the
// peers' screens tapped for their recordings.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/recording/handoff_task.hpp"
#include "qev/app/recording/screen_recorder.hpp"
#include "qev/app/recording/screen_target.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/engine/config.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/rtc/remote_media.hpp"

namespace qev::app::recording {

// The outcome callback of one screen recording feeding the hand-off's
// tracker: Started counts it as running, every end stops counting it, Saved
// lists its file under `sharer`. Every outcome but Started goes on to `next`.
ScreenOutcomeCallback track_screen_outcomes(std::shared_ptr<ScreenRecordingTracker> tracker,
                                            std::optional<std::string> sharer,
                                            ScreenOutcomeCallback next);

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

// The failure of a screen recording of the round `round` in the call of
// `call_generation`, shown only while that call runs its session, the round
// is still the call's current one, and the snapshot shows that call with the
// consent active, without a round, or of that round: a late failure of an
// older round is dropped. Takes the Calls lock.
boost::asio::awaitable<void> report_screen_recording_failure(surface::App& app,
                                                             ScreenRecordingOutcome failure,
                                                             std::uint64_t call_generation,
                                                             proto::Uuid round);

}  // namespace qev::app::recording
