#pragma once
// The contact commands of the pages: `load_contacts`, `add_contact`,
// `remove_contact`, `join_contact`, `set_identity_enabled`, `load_identity` and
// `set_display_name`.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contacts/service.hpp"

namespace qev::app::contacts {

Outcome load_contacts(surface::App& app);
boost::asio::awaitable<Outcome> add_contact(surface::App& app, std::string name, std::string input);
boost::asio::awaitable<Outcome> remove_contact(surface::App& app, std::string id);
// The patch {"profile":{"displayName":name}}, the name unchanged.
Outcome set_display_name(surface::App& app, const std::string& name);

void bind_contact_commands(surface::App& app, commands::Dispatch& dispatch);
// open_contact_chat, close_contact_chat, send_contact_chat, mark_contact_chat_read.
void bind_contact_chat_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::contacts
