/*
 * Runs at most one model download at a time on its own thread and keeps the last known status of
 * each model. The public operations that start or end a transfer take operation_ for their whole
 * length, while state_ guards the shared fields only briefly and is released before any join. A
 * transfer reports through ManagerStatus and ends in publish_status, which clears active_ and
 * thereby lets the next start through. The emitting_ lock is taken before state_, so emit must not
 * be called with state_ held.
 */
#include "qev/models/manager.hpp"

#include <limits>

namespace qev::models {
namespace {

// Holds references to the manager and to a callback using run_task's folder, so it must not
// outlive that call. set only records; listeners hear of it at the next emit.
class ManagerStatus : public DownloadStatus {
 public:
  ManagerStatus(ModelDownloadManager& m, ModelId id, std::function<void()> emit)
      : m_(m), id_(id), emit_(std::move(emit)) {}
  void set(Phase phase, std::uint64_t bytes, std::uint16_t files) override {
    m_.set_status(id_, phase, bytes, files, std::nullopt);
  }
  void emit() override { emit_(); }

 private:
  ModelDownloadManager& m_;
  ModelId id_;
  std::function<void()> emit_;
};

std::size_t index(ModelId id) {
  return static_cast<std::size_t>(id);
}

}  // namespace

ModelDownloadManager::ModelDownloadManager(ManagerOptions options) : options_(std::move(options)) {}

// The task's thread uses this object, so it has to be cancelled and joined before the members go.
ModelDownloadManager::~ModelDownloadManager() {
  stop();
}

// A cached record wins over the disk, so changes made to the files from outside stay unseen until
// remove clears the cache. The disk is read after state_ is released.
AiMusicModelStatus ModelDownloadManager::status(ModelId id, const fs::path& folder) const {
  std::optional<AiMusicModelStatus> cached;
  {
    std::lock_guard lk(state_);
    cached = cached_[index(id)];
  }
  return cached ? *cached : model_status_from_disk(*options_.catalogue, folder, id);
}

std::string ModelDownloadManager::status_list(const fs::path& folder) const {
  std::array<AiMusicModelStatus, kModels.size()> list;
  for (std::size_t i = 0; i < kModels.size(); ++i) list[i] = status(kModels[i], folder);
  return status_list_json(list);
}

void ModelDownloadManager::set_status(ModelId id, Phase phase, std::uint64_t bytes,
                                      std::uint16_t files, std::optional<ModelError> error) {
  auto record = make_status(*options_.catalogue, id, phase, bytes, files, error);
  std::lock_guard lk(state_);
  cached_[index(id)] = record;
}

void ModelDownloadManager::emit(const fs::path& folder) {
  // Read and handed on under one lock: a list read before a newer one never
  // arrives after it (a stalled transfer would keep showing the stale phase).
  std::lock_guard lk(emitting_);
  if (options_.emit) options_.emit(status_list(folder));
}

// Ends a transfer in the books. The id tells two runs of the same model apart: a late report from
// run 1 does nothing once run 2 is active.
void ModelDownloadManager::publish_status(const fs::path& folder, std::uint64_t transfer_id,
                                          ModelId id, DownloadResult result) {
  {
    std::lock_guard lk(state_);
    if (!active_ || *active_ != id || active_transfer_ != transfer_id) return;
    active_.reset();
    // A cancelled or failed transfer keeps the progress it last recorded, while a finished one
    // takes its totals from the catalogue.
    auto base = cached_[index(id)] ? *cached_[index(id)]
                                   : model_status_from_disk(*options_.catalogue, folder, id);
    const auto& c = *options_.catalogue;
    switch (result.outcome) {
      case Outcome::Done:
        cached_[index(id)] =
            make_status(c, id, Phase::Ready, c.total_bytes(id), c.total_files(id), std::nullopt);
        break;
      case Outcome::Cancelled:
        cached_[index(id)] = make_status(c, id, Phase::Paused, base.bytes_downloaded,
                                         base.files_downloaded, std::nullopt);
        break;
      case Outcome::Failed:
        cached_[index(id)] = make_status(c, id, Phase::Failed, base.bytes_downloaded,
                                         base.files_downloaded, result.error);
        break;
    }
  }
  emit(folder);
}

void ModelDownloadManager::run_task(ModelId id, fs::path folder,
                                    std::unique_ptr<RangeFetcher> fetcher,
                                    std::shared_ptr<CancelToken> token, std::uint64_t transfer_id) {
  ManagerStatus status(*this, id, [this, &folder] { emit(folder); });
  DownloadInput in;
  in.catalogue = options_.catalogue;
  in.model = id;
  in.folder = folder;
  in.repository = options_.repository;
  in.fetcher = fetcher.get();
  in.token = token.get();
  in.status = &status;
  in.free_space = options_.free_space;
  in.clock = options_.clock;
  // This value stands if download_model throws; an exception leaving the thread would end the
  // process.
  DownloadResult result{Outcome::Failed, ModelError::Storage};
  try {
    result = download_model(in);
  } catch (...) {
    // An abnormal end of a blocking step counts as storage.
  }
  // Under the token's lock a cancel sees the transfer either running or
  // already published, never half-ended.
  std::unique_lock lk(token->lock());
  // A cancel outranks the download's own result, even if that was Done.
  if (token->cancelled_locked()) {
    lk.unlock();
    publish_status(folder, transfer_id, id, {Outcome::Cancelled});
    return;
  }
  publish_status(folder, transfer_id, id, result);
}

std::optional<ModelDownloadManager::Running> ModelDownloadManager::take_running() {
  std::lock_guard lk(state_);
  auto r = std::move(running_);
  running_.reset();
  return r;
}

// Returns as soon as the thread is launched, so an error of the transfer itself shows up only in
// the status.
std::optional<ModelError> ModelDownloadManager::start(ModelId id, const fs::path& folder,
                                                      std::unique_ptr<RangeFetcher> fetcher) {
  std::lock_guard op(operation_);
  std::optional<Running> finished;
  {
    std::lock_guard lk(state_);
    if (active_) return ModelError::AlreadyDownloading;
    finished = std::move(running_);
    // A moved-from optional still counts as holding a value, hence the reset.
    running_.reset();
  }
  // The last task clears active_ before its final emit, so its thread may still be busy here. It
  // is joined without state_, which that emit needs.
  if (finished && finished->task.joinable()) finished->task.join();
  std::uint64_t transfer_id = 0;
  {
    std::lock_guard lk(state_);
    if (counter_ < std::numeric_limits<std::uint64_t>::max()) ++counter_;
    transfer_id = active_transfer_ = counter_;
    active_ = id;
  }
  auto disk = model_status_from_disk(*options_.catalogue, folder, id);
  // Recorded before the thread exists, so this cannot overwrite a phase the task sets.
  set_status(id, Phase::Verifying, disk.bytes_downloaded, disk.files_downloaded, std::nullopt);
  auto token = std::make_shared<CancelToken>();
  Running next{
      token, std::thread([this, id, folder, f = std::move(fetcher), token, transfer_id]() mutable {
        run_task(id, folder, std::move(f), token, transfer_id);
      })};
  std::optional<Running> stale;
  {
    std::lock_guard lk(state_);
    stale = std::move(running_);
    running_ = std::move(next);
  }
  if (stale && stale->task.joinable()) stale->task.detach();
  emit(folder);
  return std::nullopt;
}

// With other_active_refuses set, a different active model is left running and the call is refused.
// Without it, whatever runs is ended and id is not read.
std::optional<ModelError> ModelDownloadManager::end_running(ModelId id, bool other_active_refuses) {
  std::optional<Running> taken;
  {
    std::lock_guard lk(state_);
    if (other_active_refuses && active_ && *active_ != id) return ModelError::AlreadyDownloading;
    taken = std::move(running_);
    running_.reset();
  }
  if (taken) {
    // Cancelling first keeps the join from waiting for the whole download. state_ is free here
    // because the task takes it to publish its end.
    taken->token->cancel();
    if (taken->task.joinable()) taken->task.join();
  }
  // The ended task cleared the active model; one still active is a fault.
  std::lock_guard lk(state_);
  if (other_active_refuses && active_) return ModelError::Storage;
  return std::nullopt;
}

// Pausing with nothing running succeeds and still emits the list.
std::optional<ModelError> ModelDownloadManager::pause(ModelId id, const fs::path& folder) {
  std::lock_guard op(operation_);
  if (auto e = end_running(id, true)) return e;
  emit(folder);
  return std::nullopt;
}

std::optional<ModelError> ModelDownloadManager::remove(ModelId id, const fs::path& folder) {
  std::lock_guard op(operation_);
  if (auto e = end_running(id, true)) return e;
  switch (delete_model_files(*options_.catalogue, folder, id)) {
    case FsCode::Ok:
    case FsCode::Absent:
      break;
    case FsCode::Integrity:
      return ModelError::Integrity;
    case FsCode::Storage:
      return ModelError::Storage;
  }
  {
    std::lock_guard lk(state_);
    // Deleting can take shared files along, so both models' records are dropped and the next
    // status reads the disk.
    cached_ = {};
  }
  emit(folder);
  return std::nullopt;
}

std::optional<ModelError> ModelDownloadManager::stop() {
  std::lock_guard op(operation_);
  // The model named here has no effect, because false makes end_running ignore it.
  return end_running(ModelId::Small, false);
}

}  // namespace qev::models
