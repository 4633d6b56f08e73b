#include "qev/app/updates/stage.hpp"

namespace qev::app::updates {

StageClaim::~StageClaim() {
  if (stage_) stage_->drop_claim();
}

std::pair<BeginAnswer, StageClaim> UpdateStage::begin(const std::string& version) {
  std::lock_guard lock(mutex_);
  if (downloading_) return {BeginAnswer::Busy, StageClaim()};
  if (staged_ && staged_->version == version) return {BeginAnswer::AlreadyStaged, StageClaim()};
  staged_.reset();
  downloading_ = true;
  return {BeginAnswer::Start, StageClaim(this)};
}

void UpdateStage::store(StageClaim& claim, std::string version, updater::Update update,
                        updater::DownloadedPackage package) {
  std::lock_guard lock(mutex_);
  staged_ =
      std::make_unique<Staged>(Staged{std::move(version), std::move(update), std::move(package)});
  downloading_ = false;
  claim.stage_ = nullptr;
}

void UpdateStage::drop_claim() {
  std::lock_guard lock(mutex_);
  staged_.reset();
  downloading_ = false;
}

void UpdateStage::clear() {
  std::lock_guard lock(mutex_);
  if (!downloading_) staged_.reset();
}

tavro::support::Result<void, std::string> UpdateStage::install() {
  std::lock_guard lock(mutex_);
  if (downloading_ || !staged_) return tavro::support::err(std::string(kDownloadFirst));
  // The installation's own error stays with the updater's log.
  if (!staged_->update.install(staged_->package))
    return tavro::support::err(std::string(kInstallFailed));
  return {};
}

std::optional<std::string> UpdateStage::staged_version() const {
  std::lock_guard lock(mutex_);
  if (!staged_) return std::nullopt;
  return staged_->version;
}

bool UpdateStage::downloading() const {
  std::lock_guard lock(mutex_);
  return downloading_;
}

}  // namespace qev::app::updates
