/*
 * Carries peer screen frames to the recorder and recording outcomes back into the app's state. A
 * tap passes each frame to the display sink and then to the targets; a callback wrapper updates
 * the tracker before handing an outcome on. A saved file becomes a chat line and a failure becomes
 * an error entry, both written inside one state update. Failures reported through the coroutine
 * are first checked against the live call and its consent round, under the call lock.
 */
#include "qev/app/recording/screen_videos.hpp"

#include <algorithm>

#include "qev/app/calls/calls.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/log/log.hpp"

namespace qev::app::recording {

ScreenOutcomeCallback track_screen_outcomes(std::shared_ptr<ScreenRecordingTracker> tracker,
                                            std::optional<std::string> sharer,
                                            ScreenOutcomeCallback next) {
  return std::make_shared<std::function<void(const ScreenRecordingOutcome&)>>(
      [tracker = std::move(tracker), sharer = std::move(sharer),
       next = std::move(next)](const ScreenRecordingOutcome& o) {
        using Kind = ScreenRecordingOutcome::Kind;
        switch (o.kind) {
          case Kind::Started:
            // Returns instead of breaking: a start is counted by the tracker but not passed to
            // next.
            tracker->started();
            return;
          case Kind::Saved:
            // sharer is copied, not moved, because the same callback can report more than one
            // file.
            tracker->saved({o.file, o.started_at, sharer});
            break;
          // Both kinds end without a file for the tracker; next still receives them and can tell
          // them apart.
          case Kind::NothingRecorded:
          case Kind::Failed:
            tracker->ended_without_file();
            break;
        }
        // next may be a null pointer or point to an empty function, so both are tested.
        if (next && *next) (*next)(o);
      });
}

namespace {

class ScreenTap final : public rtc::RemoteVideoSink {
 public:
  ScreenTap(std::string participant, std::shared_ptr<ScreenRecordingTargets> targets,
            std::shared_ptr<rtc::RemoteVideoSink> inner)
      : participant_(std::move(participant)),
        targets_(std::move(targets)),
        inner_(std::move(inner)) {}
  // On the receiving thread: the picture is shared, never copied.
  void on_frame(media::FrameImage frame) override {
    // The display comes first, so it need not wait for the targets' mutex. The frame is still
    // needed afterwards, so only the second call may move it.
    if (inner_) inner_->on_frame(frame);
    targets_->record_peer_frame(participant_, std::move(frame));
  }

 private:
  const std::string participant_;
  std::shared_ptr<ScreenRecordingTargets> targets_;
  std::shared_ptr<rtc::RemoteVideoSink> inner_;
};

}  // namespace

// A tap is made even without an inner sink, so shares can be recorded when nothing displays them.
std::shared_ptr<rtc::RemoteVideoSink> ScreenVideoTaps::screen_sink(
    std::string_view participant_id) {
  return std::make_shared<ScreenTap>(std::string(participant_id), targets_,
                                     inner_ ? inner_->screen_sink(participant_id) : nullptr);
}

void add_recording_chat_line(std::vector<forms::ChatMessage>& messages, std::string id,
                             std::string path, std::int64_t at) {
  // The id makes this repeatable: a second call with the same id adds nothing.
  if (std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == id; }))
    return;
  forms::ChatMessage line;
  line.id = std::move(id);
  line.at = at;
  line.system = true;
  line.recording_path = std::move(path);
  // After every line of its millisecond: same-time texts keep their order.
  const auto before = [](const forms::ChatMessage& a, const forms::ChatMessage& b) {
    return a.at < b.at;
  };
  // Needs messages sorted by time. With lines at 5, 7, 7 and 9, a new one at 7 lands just before
  // the 9.
  messages.insert(std::upper_bound(messages.begin(), messages.end(), line, before),
                  std::move(line));
  // Trims from the front, the oldest lines. In a full list a new line older than all the others is
  // itself the one removed.
  if (messages.size() > forms::ChatSnapshot::kMaxMessages)
    messages.erase(messages.begin(),
                   messages.end() - static_cast<std::ptrdiff_t>(forms::ChatSnapshot::kMaxMessages));
}

void update_screen_recording_error(surface::App& app, std::uint64_t call_generation,
                                   const ScreenRecordingOutcome& outcome, std::string line_id,
                                   std::int64_t now_ms) {
  using Kind = ScreenRecordingOutcome::Kind;
  // Started and NothingRecorded leave any earlier error entry standing.
  if (outcome.kind != Kind::Saved && outcome.kind != Kind::Failed) return;
  auto st = app.managed().get<state::AppState>();
  if (!st) return;
  const auto applies = [&](const state::AppSnapshot& s) {
    return s.join.state == forms::JoinState::InCall &&
           s.call_generation == std::to_string(call_generation);
  };
  // Tested here to avoid a needless snapshot, and again inside the update because the call may end
  // or change in between.
  if (!applies(st->snapshot())) return;
  app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
    if (!applies(s)) return;
    // Removed for both kinds: a save clears the old error, and a new failure replaces it, so
    // entries never pile up.
    std::erase_if(s.errors, [](const forms::ErrorEntry& e) { return e.id == kScreenErrorKey; });
    if (outcome.kind == Kind::Saved) {
      add_recording_chat_line(s.chat.messages, std::move(line_id), outcome.file.string(), now_ms);
    } else {
      s.errors.push_back({std::string(kScreenErrorKey), forms::ErrorClass::Feature,
                          forms::ErrorArea::App, std::string(kScreenErrorText), std::nullopt});
    }
  }));
}

boost::asio::awaitable<void> report_screen_recording_failure(surface::App& app,
                                                             ScreenRecordingOutcome failure,
                                                             std::uint64_t call_generation,
                                                             proto::Uuid round) {
  auto got = calls::Calls::get(app);
  if (!got) co_return;
  auto calls = std::move(got).value();
  // The guard lives until the coroutine ends, so the checks on the call and the update below run
  // under one lock.
  auto guard = co_await calls->lock();
  const calls::CallState& state = calls->state();
  if (state.generation != call_generation || !state.engine || !state.consent.holds(round))
    co_return;
  auto st = app.managed().get<state::AppState>();
  if (!st) co_return;
  // Stays silent when the snapshot has moved to another round that is not active yet. With no
  // consent entry, no round in it or the same round, the failure is shown.
  const auto consent = st->snapshot().recording_consent;
  if (consent && consent->state != forms::RecordingConsentState::Active && consent->round &&
      *consent->round != round.to_string())
    co_return;
  // The empty line id and zero time are read only for a Saved outcome, not for a failure.
  update_screen_recording_error(app, call_generation, failure, std::string(), 0);
}

}  // namespace qev::app::recording
