#pragma once
// The one staged update: a downloaded and verified package kept between
// `download_update` and `install_update`, in a private unlinked file.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qev/updater/update.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::updates {

class UpdateStage;

// Held by a running download; dropped while armed, it empties the stage.
class StageClaim {
 public:
  StageClaim() = default;
  explicit StageClaim(UpdateStage* stage) : stage_(stage) {}
  StageClaim(StageClaim&& o) noexcept : stage_(std::exchange(o.stage_, nullptr)) {}
  StageClaim& operator=(StageClaim&&) = delete;
  ~StageClaim();
  bool armed() const { return stage_ != nullptr; }

 private:
  friend class UpdateStage;
  UpdateStage* stage_ = nullptr;
};

enum class BeginAnswer { Start, AlreadyStaged, Busy };

inline constexpr std::string_view kDownloadFirst = "Lade das Update zuerst herunter.";
inline constexpr std::string_view kInstallFailed =
    "Das Update konnte nicht installiert werden. Die bisherige App bleibt erhalten.";

class UpdateStage {
 public:
  std::pair<BeginAnswer, StageClaim> begin(const std::string& version);
  void store(StageClaim& claim, std::string version, updater::Update update,
             updater::DownloadedPackage package);
  void clear();
  // Installs the staged package holding the stage lock throughout; the
  // package stays staged after a failure.
  tavro::support::Result<void, std::string> install();
  // The staged version, if any.
  std::optional<std::string> staged_version() const;
  bool downloading() const;

 private:
  friend class StageClaim;
  struct Staged {
    std::string version;
    updater::Update update;
    updater::DownloadedPackage package;
  };
  void drop_claim();
  mutable std::mutex mutex_;
  bool downloading_ = false;
  std::unique_ptr<Staged> staged_;
};

}  // namespace qev::app::updates
