#pragma once
// The contact chat service: one task owns every conversation, session and
// history of chats outside a call and serves requests from its queue, one at
// a time. A request never waits: blocking work (history files, the stored
// contacts) runs on the blocking pool and comes back as a request of its
// own, so nothing that holds another lock while it asks the service (a call
// start under the Calls lock) can ever wait on the service's waits.
//
// Sessions come from a `SessionStarter`; the engine's "chat" sessions plug in
// there, their events arrive as the session requests below.
//
// Conversations: a participant counts as a contact only by its proven identity; door conversations
// go by display name, with partner cards a namesake cannot take over, and move under a new contact
// when one is saved. A session carries the chat only while all its connected peers are the one
// partner: anyone else in the contact's room (a namesake without the identity) holds the texts of
// both until it leaves. The outbox is paced to one text per 250 ms across sessions; a text (and a
// file offer) whose sender has not bound its identity yet waits for it up to 2 s. Unread counts,
// attention and a 6 s message notice (none while the panel is hidden and a chat is open); the
// `contactChats` section is published on change.
//
// Sessions: a contact's session starts when its status is available or do-not-disturb, else after a
// presence probe says so; the start rereads the contacts and runs the starter's reads on the
// blocking pool, never holding the service; a refusal is logged and shown. The door session starts
// when someone new is at the door and, after one that met nobody, not before 120 s from its start.
// The engine's starter (`EngineSessionStarter`) opens a contact-chat session in the contact's room,
// or for the door in our personal room, refused with its text when the contact or room is gone, the
// media engine is missing or keeps 512 connections. `qev_app_contact_chat_rtc_tests` chats both
// ways with a door session over the loopback server and sends files to it.
//
// Files: offers go only to the session they were prepared for, transfer commands to the session
// holding the transfer; queued files are offered one after another once a session carries the
// conversation, and again 1 s after a refusal; a session does not end as idle while such an offer
// is open, and one that ends without the file arriving lets it be queued again. At most 64 inbound
// offers are recorded per session (later ones declined) and at most 1024 finished inbound files are
// indexed by path.
//
// History: `chats/<uuid>.json` in strict JSON, read bounded without following a link, written
// through a temporary file that is read back, shrunk by tenths. The quit (`wind_down`) ends every
// session, starts none, and waits up to 3 s for history writes under way, so a text confirmed just
// before is kept as sent; a text not yet confirmed stays pending and goes out after the restart.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qev/app/contact_chat/conversations.hpp"
#include "qev/async/one_shot.hpp"
#include "qev/async/queue.hpp"
#include "qev/engine/clock.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::contact_chat {

using Answer = tavro::support::Result<void, std::string>;

inline constexpr std::string_view kNotReady = "Der Kontaktchat ist noch nicht bereit.";
inline constexpr std::string_view kGone = "Diese Unterhaltung ist nicht mehr verfügbar.";
inline constexpr std::string_view kNoticeStale = "Diese Nachricht ist nicht mehr aktuell.";
inline constexpr std::string_view kNotStored = "Dieser Kontakt ist nicht mehr gespeichert.";
inline constexpr std::string_view kHistoryUnreadable =
    "Ein Chatverlauf konnte nicht gelesen werden; er bleibt unverändert.";
inline constexpr std::string_view kHistoryNotRead = "Der Chatverlauf konnte nicht gelesen werden.";
inline constexpr std::string_view kHistoryNotSaved =
    "Der Chatverlauf konnte nicht gespeichert werden.";
inline constexpr std::string_view kHistoryNotDeleted =
    "Der Chatverlauf des entfernten Kontakts konnte nicht gelöscht werden.";
inline constexpr std::string_view kChatLogTarget = "qev_app::surface::engine_bridge::contact_chat";
inline constexpr std::string_view kNotConnected =
    "Dateien können nur gesendet werden, solange der Kontakt verbunden ist.";
inline constexpr std::string_view kNoCardShared =
    "Für diesen Chat wurde noch kein Türlink geteilt.";
inline constexpr std::string_view kContactNotSaved = "Der Kontakt konnte nicht gespeichert werden.";
inline constexpr std::string_view kContactNotConfirmed =
    "Der Kontakt konnte nicht bestätigt werden.";
inline constexpr std::string_view kConnectionLost =
    "Die Verbindung zum Kontakt wurde während der Dateivorbereitung getrennt.";
inline constexpr std::string_view kTooManyChats = "Es laufen bereits zu viele Kontaktchats.";
inline constexpr std::string_view kContactsNotRead = "Die Kontakte konnten nicht gelesen werden.";
inline constexpr std::string_view kNoCredentials = "Die Zugangsdaten konnten nicht gelesen werden.";
inline constexpr auto kIdleEnd = std::chrono::seconds(120);
// A door session that never met anyone holds the next one back this long after its start.
inline constexpr auto kDoorRetry = std::chrono::seconds(120);
inline constexpr std::size_t kMaxSessions = 4;
// A queued file whose offer failed is offered again after this wait.
inline constexpr auto kQueueRetry = std::chrono::seconds(1);
// Inbound offers one session records; later ones are declined (a peer
// offering and cancelling in a loop would otherwise push the whole chat out
// of the history).
inline constexpr std::size_t kMaxSessionInboundOffers = 64;
// Finished inbound files kept findable; the oldest are forgotten first.
inline constexpr std::size_t kMaxTransferIndex = 1024;
inline constexpr auto kBindingWait = std::chrono::seconds(2);
// Texts held back for their senders' bindings at most; past it the oldest is
// placed at once where the participant list puts it.
inline constexpr std::size_t kMaxHeldTexts = 256;
// How long a quit waits for the histories still being written.
inline constexpr auto kWindDownLimit = std::chrono::seconds(3);

class ContactChats;

namespace req {
struct Open {
  std::optional<std::string> key;
  async::ReplySender<Answer> reply;
};
struct Send {
  std::string key, text;
  async::ReplySender<Answer> reply;
};
struct MarkRead {
  std::string key;
  async::ReplySender<Answer> reply;
};
struct LoadAll {};
struct OpenMessageNotice {
  std::string id;
  async::ReplySender<Answer> reply;
};
struct DismissMessageNotice {
  std::string id;
  async::ReplySender<Answer> reply;
};
struct CloseForCall {
  std::optional<std::string> key;
  async::ReplySender<bool> done;
};
struct ContactRemoved {
  std::string id;
  async::ReplySender<bool> done;
};
// The application quits: every session ends, none starts any more, and the
// reply comes once the histories being written are on disk (true) or after
// `kWindDownLimit` (false). A text confirmed before it is kept as sent.
struct WindDown {
  async::ReplySender<bool> done;
};
// The session that carries the conversation, for a file offer: its number
// and where it stages files.
struct SessionFileContext {
  std::uint64_t session = 0;
  std::optional<SessionFiles> files;
};
using FileContextAnswer = tavro::support::Result<SessionFileContext, std::string>;
struct FileContext {
  std::string key;
  async::ReplySender<FileContextAnswer> reply;
};
// Prepared files for the conversation's session `session`; refused when
// another (or no) session carries it by now.
struct OfferFiles {
  std::string key;
  std::vector<engine::files_cmd::Offer> offers;
  std::uint64_t session = 0;
  async::ReplySender<Answer> reply;
};
// Accept, decline or cancel of a transfer: true when a contact chat session
// holds it (and got the command).
struct TransferCommand {
  engine::FilesRequest::Value command;
  async::ReplySender<bool> reply;
};
// Stores a door visitor's shared card as a contact.
struct SaveContact {
  std::string key;
  async::ReplySender<Answer> reply;
};
// The received file of a transfer: name, size, where it was stored and the
// receive folder it must lie in; nothing while it is not finished.
struct FoundTransfer {
  std::string name;
  std::uint64_t size = 0;
  fs::path path;
  fs::path folder;
};
struct FindTransfer {
  proto::Uuid transfer;
  async::ReplySender<std::optional<FoundTransfer>> reply;
};
// A file for the contact, offered once a session carries the conversation.
struct QueueFile {
  std::string key;
  std::string path;
  async::ReplySender<Answer> reply;
};
struct IsFileOffered {
  std::string key;
  std::string path;
  async::ReplySender<bool> reply;
};
// The queued file reached the contact: its transfer finished.
struct IsFileSent {
  std::string key;
  std::string path;
  async::ReplySender<bool> reply;
};
struct ContactsChanged {};
// A presence probe's answer: the contact's door status (0 available, 1 do
// not disturb, 2 busy, 3 away), nothing when unknown.
struct StatusProbed {
  std::string key;
  std::optional<std::uint8_t> status;
};
// Who the door service last reported at the door.
struct DoorPresence {
  std::set<std::string> entries;
};
// What a session reports.
struct RosterChanged {
  std::uint64_t session = 0;
  std::vector<engine::ParticipantView> roster;
};
struct InboundText {
  std::uint64_t session = 0;
  std::string sender;  // participant id
  std::string sender_name;
  proto::Uuid id;
  std::string text;
};
struct TextSent {
  std::uint64_t session = 0;
  proto::Uuid id;
};
struct TextFailed {
  std::uint64_t session = 0;
};
struct SessionEnded {
  std::uint64_t session = 0;
};
// An event of a session, as its forwarder hands it on: the participant view,
// a chat batch or a refused text; other kinds are dropped.
struct SessionEventReceived {
  std::uint64_t session = 0;
  engine::SessionEvent event;
};
// The continuation of blocking work, run on the service task.
struct Resume {
  std::function<void(ContactChats&)> step;
};
}  // namespace req

using Request =
    std::variant<req::Open, req::Send, req::MarkRead, req::LoadAll, req::OpenMessageNotice,
                 req::DismissMessageNotice, req::FileContext, req::SaveContact, req::FindTransfer,
                 req::QueueFile, req::IsFileOffered, req::IsFileSent, req::OfferFiles,
                 req::TransferCommand, req::CloseForCall, req::ContactRemoved, req::WindDown,
                 req::ContactsChanged, req::StatusProbed, req::DoorPresence, req::RosterChanged,
                 req::InboundText, req::TextSent, req::TextFailed, req::SessionEnded,
                 req::SessionEventReceived, req::Resume>;

// A started session: its commands, and `leave` to end it (its end comes back
// as SessionEnded).
class ChatSessionPort : public SessionPort {
 public:
  virtual void leave() = 0;
  // Completes once the session's task has finished (after a leave).
  virtual boost::asio::awaitable<void> ended() = 0;
  // A contact saved meanwhile: the session's contact book learns its identity.
  virtual void remember_contact(const std::string& identity, const std::string& name) = 0;
};
struct StartedSession {
  std::shared_ptr<ChatSessionPort> port;
  std::optional<std::string> door_link;  // the own room code, for a contact session
  std::string participant_id;            // the session's own id in the room
  std::optional<SessionFiles> files;
};
// What a start read before the session begins; the starter's own.
class PreparedStart {
 public:
  virtual ~PreparedStart() = default;
};
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  // The blocking part of a start for a session in the contact's room
  // (`contact`) or the door session (none): stored secrets, the personal
  // room, the media engine. Runs on the blocking pool; a refusal is a text.
  virtual tavro::support::Result<std::shared_ptr<PreparedStart>, std::string> prepare(
      std::optional<StoredContact> contact) = 0;
  // Starts the prepared session without waiting; `number` names it in the
  // requests it sends. A refusal is a text.
  virtual tavro::support::Result<StartedSession, std::string> start(
      std::uint64_t number, std::shared_ptr<PreparedStart> prepared) = 0;
};

// The door status in a contact's room (as StatusProbed carries it), looked
// up by the contact's id; nothing when unknown.
using ProbeStatus =
    std::function<boost::asio::awaitable<std::optional<std::uint8_t>>(std::string contact_id)>;

struct ServiceDeps {
  std::shared_ptr<state::AppState> app_state;
  std::function<void(const state::AppSnapshot&)> emit;
  std::shared_ptr<engine::EngineClock> clock;
  // Where blocking work runs.
  boost::asio::any_io_executor blocking;
  // The chats folder; none when there is no data folder.
  std::optional<fs::path> chats_folder;
  // The stored contacts (a blocking read), or the store's text.
  std::function<tavro::support::Result<std::vector<StoredContact>, std::string>()> load_contacts;
  // Reads one history file (a blocking read); a throw is a failed load.
  std::function<HistoryLoad(const fs::path&)> load_history = load_history_file;
  std::shared_ptr<SessionStarter> sessions;
  // The presence probe of a contact that is not known to be reachable.
  ProbeStatus probe;
  // Stores a contact agreed in a chat (a blocking step): the stored contacts
  // afterwards, or the store's text.
  std::function<tavro::support::Result<std::vector<StoredContact>, std::string>(
      const std::string& name, const PartnerCard& card)>
      remember_contact;
  // Entry ids and times.
  std::function<proto::Uuid()> new_id;
  std::function<std::int64_t()> unix_millis;
};

class ContactChats {
 public:
  ContactChats(ServiceDeps deps, async::WeakSender<Request> self,
               std::shared_ptr<UnreadMap> unread = std::make_shared<UnreadMap>());

  // The loop: until every sender of the queue is gone; then ends every session.
  static boost::asio::awaitable<void> run(std::shared_ptr<ContactChats> service,
                                          async::Receiver<Request> requests);

  void handle(Request request);
  Conversations& book() { return book_; }
  bool loaded() const { return loaded_; }
  // When the door-session rule runs again; the contacts being probed.
  std::optional<Instant> door_retry() const { return door_retry_; }
  const std::set<std::string>& pending_probes() const { return pending_probes_; }

 private:
  void open(const std::string& key, async::ReplySender<Answer> reply);
  void send(req::Send r);
  void mark_read(req::MarkRead r);
  void load_all();
  void close_for_call(req::CloseForCall r);
  void contact_removed(req::ContactRemoved r);
  void wind_down(req::WindDown r);
  // Answers the quit's waits once no history is being written, or when
  // their time is up.
  void settle_wind_down(Instant now);
  void save_contact(req::SaveContact r);
  void queue_file(req::QueueFile r);
  void session_ended(std::uint64_t number);
  void inbound_text(const req::InboundText& r);
  // Finds or makes the conversation of a session's participant (by its id,
  // else by the name it gave), then runs `then` with its key.
  void conversation_for_participant(std::uint64_t session, const std::string& sender,
                                    const std::string& sender_name,
                                    std::function<void(const std::string&)> then);
  // A text of a participant whose identity binding has not arrived yet waits
  // for it (the engine reports a turn's texts before its roster), at most
  // `kBindingWait`; then it goes where the roster puts its sender.
  void take_inbound(req::InboundText r);
  void release_held(bool everything = false, std::optional<std::uint64_t> only = std::nullopt);
  std::optional<Instant> next_held() const;
  // The participant's binding has not arrived, or it names a contact that
  // the session knows and the service has not read yet.
  bool awaits_binding(const engine::ParticipantView& p) const;
  // Reads the stored contacts again (once at a time) for a session that
  // knows a contact the service does not.
  void reload_contacts();
  void adopt_contacts(std::vector<StoredContact> list);
  void on_session_event(std::uint64_t number, const engine::SessionEvent& event);
  // Files (file_offers.cpp).
  void offer_files(req::OfferFiles r);
  void transfer_command(req::TransferCommand r);
  void on_files_event(std::uint64_t number, const engine::FilesEvent& event);
  void record_transfers(std::uint64_t number, const std::vector<engine::TransferView>& list);
  void failed_offer(std::uint64_t number);
  // A queued file's offer that ended: kept as sent when the file arrived,
  // else no longer counted as offered.
  void offer_ended(ChatSession& session, const proto::Uuid& tid, bool arrived);
  // Offers the due queued files of conversations that a session carries;
  // answers the earliest queue wait still ahead.
  std::optional<Instant> files_step();
  void prepare_queued(std::string key, std::uint64_t session, SessionFiles files,
                      std::deque<fs::path> paths);
  void touch(std::uint64_t session);
  void save_history_of_session_entry(std::uint64_t session);
  // Runs what waited for the end of the key's writes.
  void after_save(const std::string& key);

  // Loads the contact's history unless its conversation exists, then `then`
  // with nothing or the error text.
  void with_history(const std::string& key, std::function<void(std::optional<std::string>)> then);
  void save_history(const std::string& key);
  // Starts a session for a contact conversation that wants one, or probes
  // whether the contact can be reached.
  void ensure_session(const std::string& key);
  // The start of a contact's session (a key) or the door session (none): the
  // blocking steps go to the pool; a refusal becomes the last error.
  void start_session(const std::optional<std::string>& key);
  void prepare_session(const std::optional<std::string>& key, std::optional<StoredContact> contact,
                       std::uint64_t token);
  bool start_current(const std::optional<std::string>& key, std::uint64_t token) const;
  void start_failed(const std::optional<std::string>& key, std::string text);
  // Forgets starts under way for `key` (none: the door session's); their
  // results are dropped.
  void cancel_starts(const std::optional<std::string>& key);
  void start_pass();
  void door_session_rule();
  void door_presence(std::set<std::string> entries);
  void status_probed(const req::StatusProbed& r);
  // Reachable (available or do not disturb), not reachable (busy, away), or
  // unknown, from the contacts section.
  std::optional<bool> contact_reachability(const std::string& key) const;
  void start_presence_probe(const std::string& key);
  void end_session(std::uint64_t number);
  // Runs `job` on the blocking pool and `then` with its result on the service task.
  template <class T>
  void blocking(std::function<T()> job, std::function<void(ContactChats&, std::optional<T>)> then);

  // One loop turn's deadlines.
  std::optional<std::pair<std::uint64_t, Instant>> next_idle_end() const;

  ServiceDeps deps_;
  async::WeakSender<Request> self_;
  Conversations book_;
  bool loaded_ = false;
  std::uint64_t next_session_ = 1;
  std::optional<Instant> work_deadline_;
  struct Closing {
    std::set<std::uint64_t> waiting;
    async::ReplySender<bool> done;
  };
  std::vector<Closing> closing_;
  std::set<std::uint64_t> ending_;  // left, their end not reported yet
  std::set<std::string> door_presence_;
  std::set<std::string> door_acted_on_;  // entries a door session was started for
  std::set<std::string> preparing_;      // keys whose queued files are being prepared
  // Starts under way, by key (none: the door session), with their tokens.
  std::map<std::optional<std::string>, std::uint64_t> starting_;
  std::uint64_t next_start_token_ = 1;
  std::optional<Instant> door_retry_;
  struct LastDoorSession {
    Instant started{};
    bool peer_seen = false;
  };
  std::optional<LastDoorSession> last_door_;
  std::set<std::string> pending_probes_;
  struct HeldText {
    req::InboundText text;
    Instant until{};
  };
  std::deque<HeldText> held_;  // oldest first
  bool reloading_ = false;
  boost::asio::any_io_executor executor_;  // the loop's, for the probes
  std::set<std::string> saving_;           // keys whose history is being written
  std::set<std::string> resave_;           // ... and changed meanwhile
  std::map<std::string, std::vector<std::function<void(ContactChats&)>>> after_saves_;
  bool winding_down_ = false;  // the application quits: no session starts
  std::optional<Instant> wind_down_until_;
  std::vector<async::ReplySender<bool>> wind_down_waiting_;
};

// The service's handle: its queue, and the contact statuses last announced to it.
class ContactChatsHandle {
 public:
  explicit ContactChatsHandle(async::Sender<Request> sender,
                              std::shared_ptr<UnreadMap> unread = std::make_shared<UnreadMap>())
      : sender_(std::move(sender)), unread_(std::move(unread)) {}
  const std::shared_ptr<UnreadMap>& unread() const { return unread_; }
  bool push(Request r) const { return sender_.push(std::move(r)); }
  void close() { sender_.reset(); }
  // True when `statuses` differ from the ones announced last (which they then become).
  bool statuses_changed(std::vector<std::pair<std::string, std::uint8_t>> statuses) {
    std::lock_guard lock(statuses_mu_);
    if (statuses == statuses_) return false;
    statuses_ = std::move(statuses);
    return true;
  }

 private:
  async::Sender<Request> sender_;
  std::shared_ptr<UnreadMap> unread_;
  std::mutex statuses_mu_;
  std::vector<std::pair<std::string, std::uint8_t>> statuses_;
};

// Makes the service and its handle; the caller spawns `ContactChats::run`.
struct Spawned {
  std::shared_ptr<ContactChats> service;
  std::shared_ptr<ContactChatsHandle> handle;
  async::Receiver<Request> requests;
};
Spawned make_contact_chats(ServiceDeps deps);

}  // namespace qev::app::contact_chat
