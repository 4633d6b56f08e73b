#pragma once
// The contact commands of the pages: `load_contacts`, `add_contact`,
// `remove_contact`, `join_contact`, `set_identity_enabled`, `load_identity` and
// `set_display_name`.
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contact_chat/conversations.hpp"
#include "qev/app/contacts/service.hpp"

namespace qev::app::contacts {

Outcome load_contacts(surface::App& app);
boost::asio::awaitable<Outcome> add_contact(surface::App& app, std::string name, std::string input);
boost::asio::awaitable<Outcome> remove_contact(surface::App& app, std::string id);
// The patch {"profile":{"displayName":name}}, the name unchanged.
boost::asio::awaitable<Outcome> set_display_name(surface::App& app, std::string name);

void bind_contact_commands(surface::App& app, commands::Dispatch& dispatch);
// open_contact_chat, close_contact_chat, send_contact_chat, mark_contact_chat_read,
// save_contact_chat, pick_contact_files, offer_contact_file.
void bind_contact_chat_commands(surface::App& app, commands::Dispatch& dispatch);

// Picked or dropped files for the session that carries the conversation:
// checked and prepared like files sent into a call, then offered unless the
// conversation lost that session meanwhile.
boost::asio::awaitable<Outcome> offer_contact_files(surface::App& app, std::string key,
                                                    std::vector<std::string> paths);
// `pick_contact_files`: the picker opens only for a conversation that can
// take files; cancelling it is a success.
boost::asio::awaitable<Outcome> pick_contact_files(surface::App& app, std::string key,
                                                   bool directory);
// Where each contact chat session receives files: a fresh folder under the
// received-files folder, as for a call.
std::function<
    tavro::support::Result<contact_chat::SessionFiles, std::string>(const core::Settings&)>
contact_chat_receive_folders(surface::App& app);

}  // namespace qev::app::contacts
