#pragma once
// Reaching the contact chat service from the rest of the application: its
// handle in managed state and the requests with their replies. Without the
// service every answer is "Der Kontaktchat ist noch nicht bereit.".
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/contact_chat/service.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::contact_chat {

// The request exchange: the service's answer, or the not-ready text.
boost::asio::awaitable<Answer> ask(surface::App& app,
                                   std::function<Request(async::ReplySender<Answer>)> make);
// `Open`: a key opens its conversation, none closes the open one.
boost::asio::awaitable<Answer> open_chat(surface::App& app, std::optional<std::string> key);
// The number of the session that carries the conversation, or the service's text.
boost::asio::awaitable<tavro::support::Result<std::uint64_t, std::string>> file_context(
    surface::App& app, std::string key);
// Before a call starts: the door session ends, and the sessions of `key`;
// returns once they ended; never fails.
boost::asio::awaitable<void> close_for_call(surface::App& app, std::optional<std::string> key);
// The stored contacts and their histories, once (`load_contacts`).
void load_all(surface::App& app);
// After a contact was removed: its sessions end and its history goes.
boost::asio::awaitable<void> contact_removed(surface::App& app, std::string id);
// The door service's report of who is at the door (`DoorPresence`).
void door_presence(surface::App& app, std::set<std::string> entries);

// The unread count of every contact's chat, by contact id (for the contacts section).
std::map<std::string, std::uint32_t> contact_chat_unread_counts(surface::App& app);
// For every published snapshot: a change of the contacts' statuses (or their
// order) tells the service, which may then start sessions for waiting work.
void sync_contact_statuses(surface::App& app, const state::AppSnapshot& s);

// Makes the service with `deps`, runs its task on the app's runtime and
// manages its handle; `before_start` gets the handle before the task runs.
void spawn_contact_chats(
    surface::App& app, ServiceDeps deps,
    std::function<void(const std::shared_ptr<ContactChatsHandle>&)> before_start = {});

}  // namespace qev::app::contact_chat
