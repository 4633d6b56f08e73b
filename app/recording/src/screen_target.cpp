#include "qev/app/recording/screen_target.hpp"

namespace qev::app::recording {

std::shared_ptr<ScreenRecordingWriterFactory> installed_screen_writers() {
  return std::make_shared<Mp4ScreenRecordingWriterFactory>();
}

ScreenRecordingTargets::~ScreenRecordingTargets() {
  std::vector<std::shared_ptr<ScreenRecorder>> recorders;
  {
    std::lock_guard lock(mu_);
    end_share_locked();
    recorders = std::move(retired_);
  }
  for (auto& r : recorders) r->close_and_join();
}

void ScreenRecordingTargets::start_local_locked() {
  if (!target_ || !target_->enabled || !local_) return;
  if (local_->call_generation != target_->call_generation) return;
  (void)local_->recorder->start(
      {target_->round, target_->call_generation, local_->share_generation}, target_->folder, true,
      true, target_->outcomes(std::nullopt));
}

// The recorder goes on finishing its file on its own thread; it is joined
// once idle (or when the targets go), never on the caller's thread.
void ScreenRecordingTargets::end_share_locked() {
  if (!share_) return;
  share_->recorder->stop_if(share_->key);
  retired_.push_back(std::move(share_->recorder));
  share_.reset();
  std::erase_if(retired_, [](const auto& r) { return r->worker_count() == 0; });
}

void ScreenRecordingTargets::set_target(std::uint64_t call_generation, const proto::Uuid& round,
                                        std::filesystem::path folder,
                                        ScreenOutcomeFactory outcomes) {
  std::lock_guard lock(mu_);
  if (target_ && (target_->round != round || target_->call_generation != call_generation)) {
    if (local_)
      local_->recorder->stop_if(
          {target_->round, target_->call_generation, local_->share_generation});
    end_share_locked();
    target_.reset();
  }
  if (target_) {
    target_->enabled = true;
    if (share_)
      (void)share_->recorder->start(share_->key, target_->folder, true, true,
                                    target_->outcomes(share_->sharer));
  } else {
    target_ = Target{call_generation, round, std::move(folder), std::move(outcomes), true};
  }
  start_local_locked();
}

void ScreenRecordingTargets::pause_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (!target_ || target_->round != round) return;
  target_->enabled = false;
  if (local_)
    local_->recorder->pause_if({round, target_->call_generation, local_->share_generation});
  if (share_) share_->recorder->pause_if(share_->key);
}

void ScreenRecordingTargets::clear_target(const proto::Uuid& round) {
  std::lock_guard lock(mu_);
  if (!target_ || target_->round != round) return;
  if (local_)
    local_->recorder->stop_if({round, target_->call_generation, local_->share_generation});
  end_share_locked();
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

void ScreenRecordingTargets::show_peer_share(std::optional<std::string> sharer,
                                             std::uint64_t generation) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, std::uint64_t>> shown;
  if (sharer) shown.emplace(std::move(*sharer), generation);
  if (shown == shown_) return;
  shown_ = std::move(shown);
  end_share_locked();
}

void ScreenRecordingTargets::record_peer_frame(const std::string& sharer, media::FrameImage frame) {
  std::lock_guard lock(mu_);
  if (!shown_ || shown_->first != sharer || !target_ || !target_->enabled) return;
  if (!share_) {
    auto recorder = recorder_maker();
    const ScreenRecordingKey key{target_->round, target_->call_generation, shown_->second};
    if (!recorder->start(key, target_->folder, true, true, target_->outcomes(sharer))) {
      retired_.push_back(std::move(recorder));
      return;  // the next frame tries again
    }
    share_ = ShareRecording{sharer, std::move(recorder), key};
  }
  share_->recorder->offer(std::move(frame));
}

}  // namespace qev::app::recording
