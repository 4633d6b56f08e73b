/*
 * Starts engine sessions for contact chats and links each one to the chat service. A start has two
 * stages: prepare gathers room, settings and media engine and can refuse with a text, then start
 * uses that result up and launches the session. From then on commands run from the service through
 * the port to the engine handle, while a coroutine carries events back under the session's number.
 * Port and coroutine share the handle, and the coroutine takes it away when the events end.
 * deliver_to has to come before start, because start copies the service pointer into the
 * coroutine.
 */
#include "qev/app/contact_chat/engine_sessions.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/engine/chat_module.hpp"
#include "qev/engine/errors.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/start.hpp"

namespace qev::app::contact_chat {
namespace {

using tavro::support::err;

// The service's commands to one engine session. The handle goes once the
// session's events end, so a late command is dropped.
class EngineChatPort final : public ChatSessionPort {
 public:
  // participant_id_ is declared before handle_, so the id is read while the parameter still holds
  // the handle. Swapping the two members would read it after the move.
  explicit EngineChatPort(engine::EngineHandle handle)
      : participant_id_(handle.participant_id()), handle_(std::move(handle)) {}
  void send_text(const proto::Uuid&, const std::string& text) override {
    // The engine names its own items; its own row in the next batch confirms the text.
    send(engine::cmd::Chat{engine::chat_command(engine::chat::Send{text})});
  }
  void share_contact(const std::string& participant, const std::string& door_link) override {
    send(engine::cmd::ShareContact{participant, door_link});
  }
  void files(engine::FilesRequest::Value command) override {
    send(engine::cmd::Files{engine::files_command(std::move(command))});
  }
  void leave() override { send(engine::cmd::Leave{}); }
  // Resumes after mark_ended, which forward_session_events calls once the session task has
  // finished.
  boost::asio::awaitable<void> ended() override { (void)co_await ended_->wait(); }
  void mark_ended() { ended_->complete(true); }
  void remember_contact(const std::string& identity, const std::string& name) override {
    send(engine::cmd::RememberContact{identity, name});
  }
  const std::string& participant_id() const { return participant_id_; }
  // Empties handle_ under the lock, so send drops what comes afterwards and a second take gets
  // nothing.
  std::optional<engine::EngineHandle> take() {
    std::lock_guard lock(mu_);
    return std::exchange(handle_, std::nullopt);
  }

 private:
  // The lock covers both the check and the send, so take cannot remove the handle between them.
  void send(engine::EngineCommand command) {
    std::lock_guard lock(mu_);
    if (handle_) handle_->send(std::move(command));
  }
  // Kept apart from the handle because the id is still needed for events and for the start result
  // after the handle has been moved or taken.
  const std::string participant_id_;
  std::shared_ptr<async::OneShot<bool>> ended_ = std::make_shared<async::OneShot<bool>>();
  std::mutex mu_;
  std::optional<engine::EngineHandle> handle_;
};

// False means that the service is gone or that it refused the request; callers treat both alike.
bool push(const std::weak_ptr<ContactChatsHandle>& service, Request r) {
  auto h = service.lock();
  return h && h->push(std::move(r));
}

// The engine names the own participant as the sender of own rows; the service
// knows own rows by their missing sender.
engine::SessionEvent own_rows_unnamed(engine::SessionEvent e, const std::string& own_id) {
  // Only chat events that carry a State are changed; other events pass through as they came.
  auto* chat = std::get_if<engine::ev::Chat>(&e);
  if (!chat) return e;
  const auto* ce = dynamic_cast<const engine::ChatEvent*>(chat->event.get());
  const auto* state = ce ? std::get_if<engine::ChatEvent::State>(&ce->value) : nullptr;
  if (!state) return e;
  // The event is held as shared and const, so the rows are changed in a copy and the pointer is
  // replaced. With the own id "p1", rows from "p1" and "p2" come out with no sender and with "p2".
  auto copy = *state;
  for (auto& row : copy.view.rows)
    if (row.sender == own_id) row.sender.reset();
  chat->event = std::make_shared<const engine::ChatEvent>(std::move(copy));
  return e;
}

// Hands the session's events on until it ends, then reports the end once the
// session task is done.
boost::asio::awaitable<void> forward_session_events(
    std::uint64_t number, signal::QueueReceiver<engine::SessionEvent> events,
    std::shared_ptr<EngineChatPort> port, std::weak_ptr<ContactChatsHandle> service) {
  while (auto e = co_await events.next()) {
    // Read before the event is moved into the request below.
    const bool ended = std::holds_alternative<engine::ev::Ended>(*e);
    // Other kinds are dropped here. Ended is not passed on either; the service hears of the end
    // through SessionEnded after the loop.
    const bool wanted = std::holds_alternative<engine::ev::StateView>(*e) ||
                        std::holds_alternative<engine::ev::Chat>(*e) ||
                        std::holds_alternative<engine::ev::Files>(*e);
    if (wanted &&
        !push(service, req::SessionEventReceived{
                           number, own_rows_unnamed(std::move(*e), port->participant_id())})) {
      // The loop goes on after leave, so the remaining events are still drained until the session
      // reports its end.
      port->leave();  // nobody listens any more
    }
    if (ended) break;
  }
  // The order matters: taking the handle stops further commands, then the task is awaited, then
  // ended() is released. When SessionEnded reaches the service, waiting on the port no longer
  // blocks.
  if (auto handle = port->take()) co_await engine::EngineHandle::wait_finished(std::move(*handle));
  port->mark_ended();
  push(service, req::SessionEnded{number});
}

// What a start read: the session's configuration and its media engine.
struct EnginePrepared final : PreparedStart {
  // start moves these fields out, so one prepared object serves one start.
  engine::SessionConfig config;
  std::shared_ptr<rtc::RtcFactory> factory;
  std::optional<std::string> door_link;
  std::optional<SessionFiles> files;
};

}  // namespace

EngineSessionStarter::EngineSessionStarter(EngineSessionDeps deps) : deps_(std::move(deps)) {
  // Only connectors the caller left empty are filled in, so a caller can supply its own.
  if (!deps_.connector) deps_.connector = engine::websocket_connector(deps_.executor);
  if (!deps_.peer_links) deps_.peer_links = engine::session_link_starter(deps_.executor);
}

void EngineSessionStarter::deliver_to(std::weak_ptr<ContactChatsHandle> service) {
  service_ = std::move(service);
}

// With a contact the session uses that contact's room, without one the own room. Every refusal
// comes back as a text, and no session has been started by then.
tavro::support::Result<std::shared_ptr<PreparedStart>, std::string> EngineSessionStarter::prepare(
    std::optional<StoredContact> contact) {
  std::optional<std::string> room;
  if (contact) {
    // A missing lookup function and a contact without a room end in the same refusal.
    room = deps_.contact_room ? deps_.contact_room(*contact) : std::nullopt;
    if (!room) return err(std::string(kNotStored));
  }
  auto context = deps_.context ? deps_.context()
                               : tavro::support::Result<ChatSessionContext, std::string>(
                                     err(std::string(kNoCredentials)));
  if (!context) return err(context.error());
  auto& c = context.value();
  if (!contact) {
    // A specific reason why the own room is unusable goes before the general text. For a contact's
    // room neither check applies.
    if (c.own_room_error) return err(*c.own_room_error);
    if (!c.own_room || c.own_room->empty()) return err(std::string(kNoPersonalRoom));
    room = c.own_room;
  }
  auto prepared = std::make_shared<EnginePrepared>();
  // Without this function files stays empty, and the configuration below then gets no file
  // settings.
  if (deps_.receive_folders) {
    auto folders = deps_.receive_folders(c.settings);
    if (!folders) return err(folders.error());
    prepared->files = std::move(folders).value();
  }
  // The own room goes to a contact only with an identity to sign the card and the door on.
  if (contact && c.contact_signer && c.door_enabled && c.own_room && !c.own_room->empty())
    prepared->door_link = c.own_room;

  if (!deps_.factory) return err(std::string(kNoMediaEngine));
  auto factory = deps_.factory();
  if (!factory) return err(factory.error());
  prepared->factory = std::move(factory.value());
  if (!prepared->factory) return err(std::string(kNoMediaEngine));
  // The same limit is handed to the session below as its connection budget. Here it refuses the
  // start while the factory still keeps that many connections.
  if (prepared->factory->kept_connection_count() >= kRetainedConnectionLimit)
    return err(std::string(kConnectionLimit));

  engine::SessionConfig& config = prepared->config;
  config.contact_chat = true;
  config.room_secret = *room;
  config.settings = c.settings;
  config.display_name = c.display_name;
  config.app_version = c.app_version;
  config.turn_credential = c.turn_credential;
  config.contacts = c.contacts;
  if (prepared->files) {
    // The file settings are copied whole, then the folder is replaced by the one receive_folders
    // returned, so the engine and the service use the same place.
    config.files = c.settings.files;
    config.files->dir = prepared->files->folder.string();
  }
  config.contact_signer = c.contact_signer;
  config.connector = deps_.connector;
  config.peer_links = deps_.peer_links;
  config.peer_connection_budget = kRetainedConnectionLimit;
  return std::shared_ptr<PreparedStart>(std::move(prepared));
}

tavro::support::Result<StartedSession, std::string> EngineSessionStarter::start(
    std::uint64_t number, std::shared_ptr<PreparedStart> prepared) {
  // A null pointer or another kind of PreparedStart gives null here and ends in the error text
  // instead of a bad access.
  auto* p = dynamic_cast<EnginePrepared*>(prepared.get());
  if (!p) return err(std::string(kNoMediaEngine));
  auto started =
      engine::start_session(std::move(p->config), std::move(p->factory),
                            engine::SessionRuntime{deps_.executor, deps_.clock, nullptr});
  if (!started) return err(engine::message(started.error()));
  auto session = std::move(started).value();
  auto port = std::make_shared<EngineChatPort>(std::move(session.handle));
  // The coroutine owns a share of the port but only a weak pointer to the service, so a running
  // session does not keep the service alive.
  boost::asio::co_spawn(deps_.executor,
                        forward_session_events(number, std::move(session.events), port, service_),
                        boost::asio::detached);
  return StartedSession{port, std::move(p->door_link), port->participant_id(), std::move(p->files)};
}

}  // namespace qev::app::contact_chat
