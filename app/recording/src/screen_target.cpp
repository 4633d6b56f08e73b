#include "qev/app/recording/screen_target.hpp"

namespace qev::app::recording {

std::shared_ptr<ScreenRecordingWriterFactory> installed_screen_writers() {
  return std::make_shared<Mp4ScreenRecordingWriterFactory>();
}

void ScreenRecordingTargets::start_local_locked() {
  if (!target_ || !target_->enabled || !local_) return;
  if (local_->call_generation != target_->call_generation) return;
  (void)local_->recorder->start(
      {target_->round, target_->call_generation, local_->share_generation}, target_->folder, true,
      true, target_->outcome);
}

void ScreenRecordingTargets::set_target(std::uint64_t call_generation, const proto::Uuid& round,
                                        std::filesystem::path folder,
                                        ScreenOutcomeCallback outcome) {
  std::lock_guard lock(mu_);
  if (target_ && (target_->round != round || target_->call_generation != call_generation)) {
    if (local_)
      local_->recorder->stop_if(
          {target_->round, target_->call_generation, local_->share_generation});
    target_.reset();
  }
  if (target_) {
    target_->enabled = true;
  } else {
    target_ = Target{call_generation, round, std::move(folder), std::move(outcome), true};
  }
  start_local_locked();
}

void ScreenRecordingTargets::pause_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (!target_ || target_->round != round) return;
  target_->enabled = false;
  if (local_)
    local_->recorder->pause_if({round, target_->call_generation, local_->share_generation});
}

void ScreenRecordingTargets::clear_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (!target_ || target_->round != round) return;
  if (local_)
    local_->recorder->stop_if({round, target_->call_generation, local_->share_generation});
  target_.reset();
}

void ScreenRecordingTargets::local_share_started(std::shared_ptr<ScreenRecorder> recorder,
                                                 std::uint64_t call_generation,
                                                 std::uint64_t share_generation) {
  std::lock_guard lock(mu_);
  local_ = LocalShare{std::move(recorder), call_generation, share_generation};
  start_local_locked();
}

void ScreenRecordingTargets::local_share_ended(const std::shared_ptr<ScreenRecorder>& recorder) {
  std::lock_guard lock(mu_);
  if (local_ && local_->recorder == recorder) local_.reset();
}

}  // namespace qev::app::recording
