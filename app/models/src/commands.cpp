/*
 * Connects the page commands to the one model manager that the app keeps. manage_models registers
 * an AppModels under its surface base type, and the handlers look it up again when a call arrives
 * and cast it back. A command passes through argument, folder and manager checks before it reaches
 * the manager, and a failure at any of these steps answers the call with an error. Status events
 * take the other direction, from the manager through `emit` to the app's events.
 */
#include "qev/app/models/commands.hpp"

#include "qev/app/commands/call.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/surface/events.hpp"
#include "qev/http/public.hpp"

namespace qev::app::models {
namespace {

using qev::models::ModelError;

std::string text_of(ModelError e) {
  return std::string(qev::models::ai_model_error_text(e));
}

std::optional<std::filesystem::path> model_folder(surface::App& app,
                                                  const std::string& identifier) {
  auto data = engine_bridge::data_folder(app, identifier);
  if (!data) return std::nullopt;
  // The first argument is not null, so the second is not consulted. The temporary string lives
  // until the call returns, and ai_model_dir copies its text.
  auto dir = qev::models::ai_model_dir(data->string().c_str(), "");
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir);
}

}  // namespace

AppModels::AppModels(surface::App& app, qev::models::ManagerOptions options)
    : app_(app),
      manager_(std::make_shared<qev::models::ModelDownloadManager>(std::move(options))) {}

void AppModels::stop(surface::Done done) {
  // The task holds its own share of the manager, which therefore outlives this object if need be.
  // `done` runs after stop() has returned, so whoever waits for it does not go on while the
  // transfer is still being ended.
  app_.runtime().spawn([m = manager_, done = std::move(done)] {
    m->stop();
    done();
  });
}

void manage_models(surface::App& app, std::string repository) {
  qev::models::ManagerOptions o;
  o.repository = std::move(repository);
  // Keeps a reference to the app, which must outlive the manager and its transfer thread.
  o.emit = [&app](const std::string& list) {
    app.events().emit_event_text(qev::models::kStatusEvent, list);
  };
  app.managed().manage<surface::ModelDownloadManager>(
      std::make_shared<AppModels>(app, std::move(o)));
}

void bind_model_commands(surface::App& app, commands::Dispatch& dispatch, std::string identifier) {
  using Op = std::function<std::optional<ModelError>(
      qev::models::ModelDownloadManager&, qev::models::ModelId, const std::filesystem::path&)>;
  auto bind_op = [&app, &dispatch, identifier](std::string_view name, Op op) {
    // The handler outlives this function, so it owns copies of the name, the identifier and the
    // operation; the app alone is held by reference.
    dispatch.bind(name, [&app, identifier, op, name = std::string(name)](commands::Call call) {
      auto read = commands::form_arg<forms::AiMusicModelId>(call, "model");
      if (!read) return call.reply.fail(read.error());
      const auto id = qev::models::parse_model_id(forms::name_of(read.value()));
      if (!id) return call.reply.fail(commands::arg_error(name, "model", "unknown variant"));
      auto folder = model_folder(app, identifier);
      if (!folder) return call.reply.fail(text_of(ModelError::Storage));
      // Looked up per call and not at binding, so the commands may be bound before manage_models
      // runs. A manager of another type fails the cast and answers with the storage text.
      auto models =
          std::dynamic_pointer_cast<AppModels>(app.managed().get<surface::ModelDownloadManager>());
      if (!models) return call.reply.fail(text_of(ModelError::Storage));
      if (auto e = op(models->manager(), *id, *folder)) return call.reply.fail(text_of(*e));
      call.reply.ok(nullptr);
    });
  };
  bind_op("start_ai_music_model_download",
          [](auto& m, auto id, const auto& folder) -> std::optional<ModelError> {
            using namespace std::chrono_literals;
            auto client =
                http::public_http_client().connect_timeout(20s).stall_timeout(45s).build();
            // Without a client there is nothing to fetch with, so the manager is not asked and its
            // state stays as it was.
            if (!client) return ModelError::Network;
            return m.start(id, folder,
                           qev::models::http_range_fetcher(
                               std::make_shared<const http::HttpClient>(std::move(*client))));
          });
  bind_op("pause_ai_music_model_download",
          [](auto& m, auto id, const auto& folder) { return m.pause(id, folder); });
  bind_op("delete_ai_music_model",
          [](auto& m, auto id, const auto& folder) { return m.remove(id, folder); });
  dispatch.bind("get_ai_music_model_status", [&app, identifier](commands::Call call) {
    auto folder = model_folder(app, identifier);
    auto models =
        std::dynamic_pointer_cast<AppModels>(app.managed().get<surface::ModelDownloadManager>());
    if (!folder || !models) return call.reply.fail(text_of(ModelError::Storage));
    // The list is already JSON text and goes out as it is.
    call.reply.ok_text(models->manager().status_list(*folder));
  });
}

}  // namespace qev::app::models
