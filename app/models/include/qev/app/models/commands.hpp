#pragma once
// The music-model commands of the pages and the manager the exit stops.
#include <memory>
#include <string>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/models/manager.hpp"

namespace qev::app::models {

// The app's manager: its stop ends a running transfer on the runtime.
class AppModels final : public surface::ModelDownloadManager {
 public:
  AppModels(surface::App& app, qev::models::ManagerOptions options);
  void stop(surface::Done done) override;
  qev::models::ModelDownloadManager& manager() { return *manager_; }

 private:
  surface::App& app_;
  std::shared_ptr<qev::models::ModelDownloadManager> manager_;
};

// Managed before the startup's empty one, so the exit stops real transfers.
// Events go to every window as "qev://ai-music-model-status".
void manage_models(surface::App& app, std::string repository);

// start_ai_music_model_download, pause_ai_music_model_download,
// delete_ai_music_model and get_ai_music_model_status; the model folder lies
// below the data folder of `identifier` (QEV_DATA_DIR when set).
void bind_model_commands(surface::App& app, commands::Dispatch& dispatch, std::string identifier);

}  // namespace qev::app::models
