#pragma once
// The conversations of the contact chat and the rules the service applies to
// them: which conversation a session participant belongs to, the sessions
// that carry a conversation, inbound messages (unread count, attention, the
// 6 s message notice), the partner cards of door visitors, moving a door
// conversation under a newly saved contact, the paced hand-over of pending
// texts to sessions (one per 250 ms across all of them) and publishing the
// contact-chat section. Everything here runs on the service's one task.
//
// A participant counts as a contact only when it proves the contact's stored
// identity: whoever else is in a contact's room (also in the room of a
// contact saved without an identity) gets a door conversation, and the own
// door link goes only to participants that proved the conversation's
// contact identity.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qev/app/contact_chat/history.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/files_module.hpp"
#include "qev/session/session_time.hpp"

namespace qev::app::contact_chat {

using Instant = session::MonotonicInstant;
using namespace std::chrono_literals;

inline constexpr auto kSendSpacing = 250ms;
inline constexpr auto kNoticeLife = 6s;
inline constexpr std::string_view kDoorKeyPrefix = "door:";
inline constexpr std::string_view kCardConflict =
    "Zwei Personen mit diesem Namen haben verschiedene Kontaktkarten gezeigt; der Kontakt kann "
    "nicht gespeichert werden.";

// A stored contact as the chat needs it.
struct StoredContact {
  std::string id;  // lower-case hyphenated UUID
  std::string name;
  std::optional<std::string> identity;  // the contact identity's public key
  bool operator==(const StoredContact&) const = default;
};

// What a door visitor shared about itself: its contact card (public key and
// room code) and, when proven, its Ovidra seed.
struct PartnerCard {
  std::string key;
  std::string code;
  std::optional<std::string> seed;
  bool operator==(const PartnerCard&) const = default;
};

struct Conversation {
  std::string name;
  std::vector<Entry> entries;
  std::uint32_t history_version = 0;
  std::uint32_t unread = 0;
  std::vector<fs::path> file_queue;
  std::optional<std::string> contact_id;
  std::optional<PartnerCard> partner_card;
  // Two participants under this key showed cards with different keys: not savable.
  bool card_conflict = false;
  std::optional<Instant> queue_wait;
  std::set<proto::Uuid> handed_over;
  // The latest state of each file transfer of a running session, by transfer id.
  std::map<proto::Uuid, files::TransferState> transfer_states;
  bool unverified = false;
  bool history_untouched = false;
};

// A completed inbound file of a contact chat: where the session stored it
// (a free name in its receive folder: the second "a.txt" is "a-2.txt").
struct ContactTransfer {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  fs::path path;
  fs::path folder;  // the session's receive folder
};

// Where a session receives files and stages the ones it offers.
struct SessionFiles {
  fs::path folder;
  fs::path staging;
  std::uint64_t per_file_limit = 0;
  bool operator==(const SessionFiles&) const = default;
};

struct MessageNotice {
  std::string id;
  std::string key;
  std::string name;
  std::optional<std::string> text;
  bool unverified = false;
  Instant until{};
};

// What a session does for the conversations; the engine session behind it
// comes with the session starter.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  virtual void send_text(const proto::Uuid& id, const std::string& text) = 0;
  virtual void share_contact(const std::string& participant, const std::string& door_link) = 0;
  // An offer of a prepared file, or the answer to a transfer.
  virtual void files(engine::FilesRequest::Value command) = 0;
};

struct ChatSession {
  std::uint64_t number = 0;
  std::optional<std::string> contact_key;  // none for the door session
  std::optional<std::string> door_link;    // the own room code a contact session may share
  std::vector<engine::ParticipantView> roster;
  std::deque<std::pair<std::string, proto::Uuid>> handed;  // oldest first
  std::set<std::string> card_recipients;
  Instant last_activity{};
  std::shared_ptr<SessionPort> port;
  bool peer_seen = false;                // a participant was connected once
  std::set<proto::Uuid> previous_batch;  // the chat items of the last batch
  Instant started{};
  std::string participant_id;         // its own id in the room
  std::optional<SessionFiles> files;  // none: it neither receives nor offers files
  // One conversation key per file offer sent, oldest first; the queued files
  // among them with their paths.
  std::deque<std::string> offered;
  std::deque<std::pair<std::string, fs::path>> offered_queued;
  std::map<proto::Uuid, std::string> transfers;  // transfer id to conversation key
  // Reported offers of queued files still open: transfer id to (key, path).
  // The session does not end as idle while one is.
  std::map<proto::Uuid, std::pair<std::string, std::string>> open_queued;
  std::size_t inbound_offers = 0;    // recorded in this session
  std::deque<proto::Uuid> declined;  // offers past the bound, newest last
  // The last transfer list, and until when offers of participants whose
  // identity binding has not arrived wait in it.
  std::vector<engine::TransferView> last_transfers;
  std::optional<Instant> files_hold;
};

// The conversation key of a participant, and for a door key its normalised name.
struct ParticipantKey {
  std::string key;
  std::optional<std::string> door_name;
  bool operator==(const ParticipantKey&) const = default;
};
ParticipantKey participant_conversation_key(const std::vector<StoredContact>& contacts,
                                            const std::optional<std::string>& session_contact,
                                            const engine::ParticipantView& p);
bool participant_connected(const engine::ParticipantView& p);

// Appends and keeps the newest 500.
void push_conversation_entry(Conversation& c, Entry entry);

// The unread count of every contact conversation, by contact id: written by
// the publish step, read by the contacts section.
class UnreadMap {
 public:
  std::map<std::string, std::uint32_t> get() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  void set(std::map<std::string, std::uint32_t> counts) {
    std::lock_guard lock(mu_);
    counts_ = std::move(counts);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint32_t> counts_;
};

class Conversations {
 public:
  using Emit = std::function<void(const state::AppSnapshot&)>;
  Conversations(std::shared_ptr<state::AppState> app_state, Emit emit, Instant created,
                std::shared_ptr<UnreadMap> unread = std::make_shared<UnreadMap>());

  std::vector<StoredContact> contacts;
  std::optional<std::string> open_key;
  std::optional<MessageNotice> notice;
  std::optional<std::string> last_error;
  bool attention = false;
  Instant send_slot{};
  std::map<std::string, Conversation> conversations;
  std::map<std::uint64_t, ChatSession> sessions;
  // Inbound files that completed, by transfer id; the oldest go first beyond
  // the bound.
  std::map<proto::Uuid, ContactTransfer> transfer_index;
  std::deque<proto::Uuid> transfer_order;
  void index_transfer(const proto::Uuid& tid, ContactTransfer file);
  void forget_transfers_of(const std::string& key);
  // Queued files whose offer a session reported, open or finished:
  // (conversation key, path). An offer that ends without the file arriving
  // leaves it, so the file can be queued again.
  std::set<std::pair<std::string, std::string>> offered_files;
  // Those among them whose transfer finished.
  std::set<std::pair<std::string, std::string>> sent_files;

  std::optional<std::string> session_key(const ChatSession& s) const;
  std::optional<std::uint64_t> session_for_key(const std::string& key) const;
  std::vector<std::uint64_t> sessions_of_key(const std::optional<std::string>& contact_key) const;

  void note_inbound_message(const std::string& key, const proto::Uuid& id,
                            const std::optional<std::string>& text, Instant now);
  void drop_notice_for(const std::string& key);
  void take_partner_cards(std::uint64_t session);
  void move_conversation(const std::string& from, const std::string& to);
  std::vector<std::string> conversations_with_outgoing_work() const;

  // The session confirmed a handed-over text, or reported that its oldest one failed.
  void text_sent(std::uint64_t session, const proto::Uuid& id);
  void oldest_text_failed(std::uint64_t session);

  // At most one hand-over per call; when the pump wants to run again.
  std::optional<Instant> pump_outbox(Instant now);
  // Writes the section and the contacts' unread counts; emits only on a change.
  void publish();
  // The unread counts of contact conversations, by contact id, as last published.
  std::map<std::string, std::uint32_t> unread_counts() const { return unread_->get(); }

 private:
  forms::ContactChatsSnapshot build_section() const;
  // Unverified as shown: so is the conversation of a contact stored without an
  // identity, whoever answers in its room cannot prove to be that contact.
  bool shown_unverified(const Conversation& c) const;

  std::shared_ptr<state::AppState> app_state_;
  Emit emit_;
  std::optional<forms::ContactChatsSnapshot> last_published_;
  std::shared_ptr<UnreadMap> unread_;
};

}  // namespace qev::app::contact_chat
