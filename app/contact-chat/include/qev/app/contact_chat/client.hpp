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
// The session that carries the conversation and where it stages files, or
// the service's text.
boost::asio::awaitable<req::FileContextAnswer> file_context(surface::App& app, std::string key);
// `OfferFiles`: prepared files for session `session` of the conversation.
boost::asio::awaitable<Answer> offer_prepared_files(surface::App& app, std::string key,
                                                    std::vector<engine::files_cmd::Offer> offers,
                                                    std::uint64_t session);
// Offers the file at `path` to a contact (`key`: its id) once a session
// carries the conversation: the file waits in the conversation's queue until
// then and is offered (`is_file_offered` tells when a session reported the
// offer, `is_file_sent` when the file arrived). A path already queued or
// offered is not queued again; an offer that ends without the file arriving
// (declined, cancelled, expired, failed, or its session ended) no longer
// counts, so queueing the path again offers it anew.
boost::asio::awaitable<Answer> queue_file(surface::App& app, std::string key, std::string path);
boost::asio::awaitable<bool> is_file_offered(surface::App& app, std::string key, std::string path);
boost::asio::awaitable<bool> is_file_sent(surface::App& app, std::string key, std::string path);
// Accept, decline or cancel of a transfer: true when a contact chat session
// holds it; false also without the service.
boost::asio::awaitable<bool> transfer_command(surface::App& app,
                                              engine::FilesRequest::Value command);
// A finished inbound file of a contact chat, nothing when there is none
// (yet) or no service, or the not-ready text when the service went away.
boost::asio::awaitable<tavro::support::Result<std::optional<req::FoundTransfer>, std::string>>
find_received_file(surface::App& app, proto::Uuid tid);
// Before a call starts: the door session ends, and the sessions of `key`;
// returns once they ended; never fails.
boost::asio::awaitable<void> close_for_call(surface::App& app, std::optional<std::string> key);
// At the quit: the sessions end and the histories being written reach the
// disk (at most `kWindDownLimit`); returns at once without the service.
boost::asio::awaitable<void> wind_down(surface::App& app);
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
