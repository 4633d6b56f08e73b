// Files offered in a contact chat from the chat window: picked in the file
// dialog or dropped onto a window.
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/file_picker.hpp"
#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contact_chat/keys.hpp"
#include "qev/app/contacts/commands.hpp"

namespace qev::app::contacts {

namespace cc = contact_chat;
using tavro::support::Err;

// Turns paths into a file offer on the conversation's session. Picking checks the key and the file
// context before the dialog opens, then hands the chosen paths to the same function that dropped
// files go through. That function reads the context afresh, prepares the files within the
// session's limits and offers them. The receiving side's folders come from a separate function
// built here.
boost::asio::awaitable<Outcome> offer_contact_files(surface::App& app, std::string key,
                                                    std::vector<std::string> paths) {
  // Asked again: the session may have ended while the picker was open.
  auto context = co_await cc::file_context(app, key);
  if (!context) co_return Err(context.error());
  if (!context.value().files) co_return Err(std::string(cc::kNotConnected));
  // A reference into `context`, which therefore has to stay alive across the waits below.
  const auto& files = *context.value().files;
  auto prepared = co_await calls::prepare_files_to_send(
      app, std::move(paths), calls::SendLimits{files.staging, files.per_file_limit});
  if (!prepared) co_return Err(prepared.error());
  // The session comes from the same context as the limits, so the offer names the session the
  // files were prepared for.
  co_return co_await cc::offer_prepared_files(app, std::move(key), std::move(prepared).value(),
                                              context.value().session);
}

boost::asio::awaitable<Outcome> pick_contact_files(surface::App& app, std::string key,
                                                   bool directory) {
  if (auto valid = cc::validate_conversation_key(key); !valid) co_return Err(valid.error());
  // Only an error stops here. A context without `files` is refused in offer_contact_files.
  if (auto context = co_await cc::file_context(app, key); !context) co_return Err(context.error());
  auto picked = co_await calls::pick_files_dialog(app, directory, std::nullopt);
  if (!picked) co_return Err(picked.error());
  // An empty optional means nothing was chosen, which counts as success.
  if (!picked.value()) co_return Outcome{};
  co_return co_await offer_contact_files(app, std::move(key), std::move(*picked.value()));
}

// Folders are worked out from the settings given at each call, not fixed at creation.
std::function<tavro::support::Result<cc::SessionFiles, std::string>(const core::Settings&)>
contact_chat_receive_folders(surface::App& app) {
  return
      [&app](
          const core::Settings& settings) -> tavro::support::Result<cc::SessionFiles, std::string> {
        auto folders = calls::received_files_dir(app.env(), settings);
        if (!folders) return Err(folders.error());
        return cc::SessionFiles{folders.value().call_folder, folders.value().staging_folder,
                                folders.value().per_file_limit};
      };
}

}  // namespace qev::app::contacts
