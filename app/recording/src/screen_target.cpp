/*
 * Picks which screen shares of a call get written to disk and hands each to a recorder. One mutex
 * guards the state shared here: the target (round, call, folder, outcomes), the local share, the
 * peer share on display and the recorder writing it. A peer share gets its recorder with the first
 * frame that arrives while a target is enabled, whereas the local share uses the recorder inside
 * its own output. Ended peer recorders move to a retired list, so that no caller waits for a file
 * to be finished.
 */
#include "qev/app/recording/screen_target.hpp"

namespace qev::app::recording {

std::shared_ptr<ScreenRecordingWriterFactory> installed_screen_writers() {
  return std::make_shared<Mp4ScreenRecordingWriterFactory>();
}

// Ending the share first moves its recorder into retired_, so the loop joins that one too. The
// joins run after the lock is released, since each may last as long as a file takes to finish.
ScreenRecordingTargets::~ScreenRecordingTargets() {
  std::vector<std::shared_ptr<ScreenRecorder>> recorders;
  {
    std::lock_guard lock(mu_);
    end_share_locked();
    recorders = std::move(retired_);
  }
  for (auto& r : recorders) r->close_and_join();
}

// The pointer goes into local_ and holds only while mu_ is held. Null means no local share, or one
// of another call.
ScreenRecordingTargets::LocalShare* ScreenRecordingTargets::local_of_locked(
    std::uint64_t call_generation) {
  return local_ && local_->call_generation == call_generation ? &*local_ : nullptr;
}

// A share begun during a recording, or one that became recordable since.
void ScreenRecordingTargets::start_local_locked() {
  if (!target_ || !target_->enabled) return;
  // An empty passing function counts as not passing. The local share has no sharer name, hence the
  // nullopt given to the outcome factory; peer shares give theirs.
  auto* local = local_of_locked(target_->call_generation);
  if (!local) return;
  (void)local->output->start_recording(
      {target_->round, target_->call_generation, local->share_generation}, target_->folder,
      local->passing && local->passing(), target_->outcomes(std::nullopt));
}

// The recorder goes on finishing its file on its own thread; it is joined
// once idle (or when the targets go), never on the caller's thread.
void ScreenRecordingTargets::end_share_locked() {
  if (!share_) return;
  share_->recorder->stop_if(share_->key);
  retired_.push_back(std::move(share_->recorder));
  share_.reset();
  // Recorders still at work stay in the list until a later share ends or the destructor joins
  // them.
  std::erase_if(retired_, [](const auto& r) { return r->worker_count() == 0; });
}

void ScreenRecordingTargets::set_target(std::uint64_t call_generation, const proto::Uuid& round,
                                        std::filesystem::path folder,
                                        ScreenOutcomeFactory outcomes) {
  std::lock_guard lock(mu_);
  // The same round and call mean a resume: the running share keeps its recorder and key, and only
  // folder and outcomes change. With no share running, the next peer frame starts one.
  if (target_ && target_->round == round && target_->call_generation == call_generation) {
    // A resume names the folder for every share recorded from now on.
    target_->enabled = true;
    target_->folder = std::move(folder);
    target_->outcomes = std::move(outcomes);
    if (share_)
      (void)share_->recorder->start(share_->key, target_->folder, true, true,
                                    target_->outcomes(share_->sharer));
    return;
  }
  // Another round or call closes the peer share recorded under the old key. A local share already
  // running is not started here; that takes start_local_share_recording or local_share_ready.
  end_share_locked();
  target_ = Target{call_generation, round, std::move(folder), std::move(outcomes), true};
}

void ScreenRecordingTargets::pause_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (!target_ || target_->round != round) return;
  // The target stays, only disabled, so peer frames are dropped until set_target names the same
  // round and call again.
  target_->enabled = false;
  if (share_) share_->recorder->pause_if(share_->key);
}

void ScreenRecordingTargets::clear_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  // A late clear for an earlier round must not touch the current target. shown_ is kept, so a new
  // target picks up the displayed share at its next frame.
  if (!target_ || target_->round != round) return;
  end_share_locked();
  target_.reset();
}

// Works from the caller's round, folder and callback without looking at target_. False when this
// call has no local share, otherwise what the output answers.
bool ScreenRecordingTargets::start_local_share_recording(std::uint64_t call_generation,
                                                         const proto::Uuid& round,
                                                         std::filesystem::path folder,
                                                         ScreenOutcomeCallback outcome) {
  std::lock_guard lock(mu_);
  auto* local = local_of_locked(call_generation);
  if (!local) return false;
  return local->output->start_recording({round, call_generation, local->share_generation},
                                        std::move(folder), local->passing && local->passing(),
                                        std::move(outcome));
}

void ScreenRecordingTargets::pause_local_share_recording(std::uint64_t call_generation,
                                                         const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  // The key is rebuilt with the current share's generation, so it names the share running now and
  // not one that ended before.
  if (auto* local = local_of_locked(call_generation))
    local->output->recorder()->pause_if({round, call_generation, local->share_generation});
}

void ScreenRecordingTargets::stop_local_share_recording(std::uint64_t call_generation,
                                                        const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (auto* local = local_of_locked(call_generation))
    local->output->recorder()->stop_if({round, call_generation, local->share_generation});
}

bool ScreenRecordingTargets::local_share_running(std::uint64_t call_generation) {
  std::lock_guard lock(mu_);
  return local_of_locked(call_generation) != nullptr;
}

void ScreenRecordingTargets::local_share_started(std::shared_ptr<GatedScreenOutput> output,
                                                 std::uint64_t call_generation,
                                                 std::uint64_t share_generation,
                                                 std::function<bool()> passing) {
  std::lock_guard lock(mu_);
  local_ = LocalShare{std::move(output), call_generation, share_generation, std::move(passing)};
  start_local_locked();
}

void ScreenRecordingTargets::local_share_ended(const std::shared_ptr<GatedScreenOutput>& output) {
  std::lock_guard lock(mu_);
  // Compared by output, so a late end leaves a successor alone: after A starts and then B, the end
  // of A keeps B.
  if (local_ && local_->output == output) local_.reset();
}

void ScreenRecordingTargets::local_share_ready() {
  std::lock_guard lock(mu_);
  start_local_locked();
}

void ScreenRecordingTargets::show_peer_share(std::optional<std::string> sharer,
                                             std::uint64_t generation) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, std::uint64_t>> shown;
  if (sharer) shown.emplace(std::move(*sharer), generation);
  // The generation tells two shares of one person apart. Going from ("ann", 3) to ("ann", 4) ends
  // the recording and the next frame opens a new one; repeating ("ann", 3) changes nothing.
  if (shown == shown_) return;
  shown_ = std::move(shown);
  end_share_locked();
}

void ScreenRecordingTargets::record_peer_frame(const std::string& sharer, media::FrameImage frame) {
  std::lock_guard lock(mu_);
  // Only the share on display is recorded; frames of other participants are dropped here.
  if (!shown_ || shown_->first != sharer || !target_ || !target_->enabled) return;
  if (!share_) {
    auto recorder = recorder_maker();
    const ScreenRecordingKey key{target_->round, target_->call_generation, shown_->second};
    // share_ is set only after a successful start, so a recorder held there has accepted its key.
    // A refused one is retired like the others.
    if (!recorder->start(key, target_->folder, true, true, target_->outcomes(sharer))) {
      retired_.push_back(std::move(recorder));
      return;  // the next frame tries again
    }
    share_ = ShareRecording{sharer, std::move(recorder), key};
  }
  share_->recorder->offer(std::move(frame));
}

}  // namespace qev::app::recording
