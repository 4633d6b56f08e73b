#pragma once
// The one manager of the model files: start, pause, delete and stop never
// overlap (the operation lock), only one model downloads at a time, and the
// status of both models is kept in memory while the disk holds the files.
//
// Nothing here runs a model: the library holds the fixed file table, the model folder below the
// data folder (`QEV_DATA_DIR` honoured; links, FIFOs and paths leaving it refused), the status from
// disk, and the resumable range download (".part" files; free space checked first; size and SHA-256
// checked before a file moves into place). Delete keeps files the other model shares; downloads
// stop at exit. A pause takes effect at the next body chunk; a server that stops sending ends the
// transfer at the 45 s read limit. The repository address is the build's `QEV_MODEL_REPOSITORY`;
// status events go on `qev://ai-music-model-status`. No package ships the real files; the tests
// download small ones from the loopback HTTPS test server.
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qev/models/download.hpp"

namespace qev::models {

inline constexpr std::string_view kStatusEvent = "qev://ai-music-model-status";

struct ManagerOptions {
  const Catalogue* catalogue = &production_catalogue();
  std::string repository;  // the model hub's address of the repository
  // Sends the status list (a JSON array text) to every window.
  std::function<void(const std::string&)> emit;
  FreeSpace free_space = volume_free_bytes;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

class ModelDownloadManager {
 public:
  explicit ModelDownloadManager(ManagerOptions options);
  ~ModelDownloadManager();  // stops a running transfer
  ModelDownloadManager(const ModelDownloadManager&) = delete;
  ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

  // Each answers none for ok, else the error whose text the command answers.
  std::optional<ModelError> start(ModelId id, const fs::path& folder,
                                  std::unique_ptr<RangeFetcher> fetcher);
  std::optional<ModelError> pause(ModelId id, const fs::path& folder);
  std::optional<ModelError> remove(ModelId id, const fs::path& folder);
  std::optional<ModelError> stop();

  // Both records, small first: the cached one, else what the disk holds.
  // As a JSON array text, each record's members in their fixed order.
  std::string status_list(const fs::path& folder) const;
  AiMusicModelStatus status(ModelId id, const fs::path& folder) const;

  void set_status(ModelId id, Phase phase, std::uint64_t bytes, std::uint16_t files,
                  std::optional<ModelError> error);
  // Ends transfer `transfer_id`; a report of an earlier transfer is ignored.
  void publish_status(const fs::path& folder, std::uint64_t transfer_id, ModelId id,
                      DownloadResult result);

 private:
  struct Running {
    std::shared_ptr<CancelToken> token;
    std::thread task;
  };
  std::optional<Running> take_running();
  // Cancels and joins the running transfer; pause and delete refuse while the
  // other model is active.
  std::optional<ModelError> end_running(ModelId id, bool other_active_refuses);
  void emit(const fs::path& folder);
  void run_task(ModelId id, fs::path folder, std::unique_ptr<RangeFetcher> fetcher,
                std::shared_ptr<CancelToken> token, std::uint64_t transfer_id);

  ManagerOptions options_;
  std::mutex operation_;
  mutable std::mutex state_;
  std::mutex emitting_;
  std::array<std::optional<AiMusicModelStatus>, 2> cached_;
  std::optional<ModelId> active_;
  std::uint64_t active_transfer_ = 0;
  std::uint64_t counter_ = 0;
  std::optional<Running> running_;
};

}  // namespace qev::models
