// The contact chat's conversations and their rules.
#include "qev/app/contact_chat/conversations.hpp"

#include <algorithm>
#include <limits>

#include "qev/app/contact_chat/keys.hpp"

namespace qev::app::contact_chat {

namespace {

constexpr std::uint32_t kUnreadMax = std::numeric_limits<std::uint32_t>::max();

// Compares against the room left before adding, since the sum itself could wrap. With a =
// kUnreadMax - 1 and b = 5 the room is 1, so the result is kUnreadMax and not 3.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > kUnreadMax - a ? kUnreadMax : a + b;
}

// The pointer refers into the caller's vector and is valid until that vector changes; an unknown
// id gives null.
const StoredContact* find_contact(const std::vector<StoredContact>& contacts,
                                  const std::string& id) {
  auto it = std::find_if(contacts.begin(), contacts.end(),
                         [&](const StoredContact& c) { return c.id == id; });
  return it == contacts.end() ? nullptr : &*it;
}

// The participant proved this identity key in the session.
bool proves(const engine::ParticipantView& p, const std::string& identity) {
  return p.verified && p.card_contact && *p.card_contact == identity;
}

// Finds the first text in list order that still has to go out. A text given to a session stays
// Pending until its outcome is known, so handed_over has to be checked as well, or pump_outbox
// would send it twice. File entries without text are passed over.
const Entry* first_pending_text(const Conversation& c) {
  for (const auto& e : c.entries)
    if (e.state == ChatEntryState::Pending && e.text && !c.handed_over.contains(e.id)) return &e;
  return nullptr;
}

}  // namespace

// A departing participant no longer counts, even while its link state is still 1.
bool participant_connected(const engine::ParticipantView& p) {
  return p.link_state == 1 && !p.departing;
}

// A proven identity wins over the room: someone who proves contact B's identity in contact A's
// session lands in B's conversation. Whoever matches neither rule gets a conversation under the
// door name, and just that case returns a name beside the key.
ParticipantKey participant_conversation_key(const std::vector<StoredContact>& contacts,
                                            const std::optional<std::string>& session_contact,
                                            const engine::ParticipantView& p) {
  if (p.verified && p.card_contact)
    for (const auto& c : contacts)
      if (c.identity && *c.identity == *p.card_contact) return {c.id, std::nullopt};
  // Being in a contact's room proves nothing: anyone with its code can be
  // there. A contact stored with an identity must prove it; one stored
  // without can only be met there, and its conversation is shown unverified.
  if (session_contact)
    if (const StoredContact* c = find_contact(contacts, *session_contact); c && !c->identity)
      return {c->id, std::nullopt};
  auto key = door_conversation_key(p.name);
  // Has to run before key is moved from in the return. The name is cut from the finished key, so
  // it is the form door_conversation_key produced and not the raw p.name.
  auto name = key.substr(kDoorKeyPrefix.size());
  return {std::move(key), std::move(name)};
}

void push_conversation_entry(Conversation& c, Entry entry) {
  c.entries.push_back(std::move(entry));
  // Drops from the front, so the latest kMaxHistoryEntries entries stay.
  if (c.entries.size() > kMaxHistoryEntries)
    c.entries.erase(c.entries.begin(),
                    c.entries.end() - static_cast<std::ptrdiff_t>(kMaxHistoryEntries));
}

// send_slot starts at the creation time, so the first text need not wait for a spacing. The app
// state and emit may be empty, as publish tests both; unread is used untested and must not be
// null.
Conversations::Conversations(std::shared_ptr<state::AppState> app_state, Emit emit, Instant created,
                             std::shared_ptr<UnreadMap> unread)
    : send_slot(created),
      app_state_(std::move(app_state)),
      emit_(std::move(emit)),
      unread_(std::move(unread)) {}

// Gives a key when all connected participants map to the same one. Nobody connected gives nullopt,
// and so do two different keys; two people with the same door key still count as one conversation.
std::optional<std::string> Conversations::session_key(const ChatSession& s) const {
  std::optional<std::string> key;
  for (const auto& p : s.roster) {
    if (!participant_connected(p)) continue;
    auto k = participant_conversation_key(contacts, s.contact_key, p).key;
    if (!key)
      key = std::move(k);
    else if (*key != k)
      return std::nullopt;  // two partners: no single conversation
  }
  return key;
}

std::optional<std::uint64_t> Conversations::session_for_key(const std::string& key) const {
  for (const auto& [number, s] : sessions)
    if (session_key(s) == key) return number;
  return std::nullopt;
}

// Matches the session's own contact_key and ignores the roster, so it also finds sessions in which
// no partner is connected yet. build_section relies on this difference from session_for_key.
std::vector<std::uint64_t> Conversations::sessions_of_key(
    const std::optional<std::string>& contact_key) const {
  std::vector<std::uint64_t> out;
  for (const auto& [number, s] : sessions)
    if (s.contact_key == contact_key) out.push_back(number);
  return out;
}

void Conversations::note_inbound_message(const std::string& key, const proto::Uuid& id,
                                         const std::optional<std::string>& text, Instant now) {
  // A message in the open conversation is neither counted nor announced.
  if (open_key == key) return;
  auto it = conversations.find(key);
  if (it == conversations.end()) return;
  it->second.unread = add_saturating(it->second.unread, 1);
  // Do not disturb holds back the notice and the attention flag, but the unread count has already
  // been raised above.
  if (app_state_ && app_state_->snapshot().door.do_not_disturb) return;
  attention = true;
  notice = MessageNotice{id.to_string(),   key, it->second.name, text, shown_unverified(it->second),
                         now + kNoticeLife};
}

void Conversations::drop_notice_for(const std::string& key) {
  if (notice && notice->key == key) notice.reset();
}

void Conversations::take_partner_cards(std::uint64_t number) {
  auto s = sessions.find(number);
  if (s == sessions.end()) return;
  for (const auto& p : s->second.roster) {
    // A card is kept just for an existing unverified conversation; participants without a door
    // challenge are skipped.
    if (!p.door_challenge) continue;
    const auto& [card_key, code] = *p.door_challenge;
    auto key = participant_conversation_key(contacts, s->second.contact_key, p).key;
    auto c = conversations.find(key);
    if (c == conversations.end() || !c->second.unverified) continue;
    // The identity is taken along only if the participant's card_contact equals the key in the
    // challenge; otherwise the card is held without one.
    PartnerCard card{card_key, code, p.card_contact == card_key ? p.ovidra_identity : std::nullopt};
    auto& held = c->second.partner_card;
    // A second person under the same name never takes over the first one's card.
    if (held && held->key != card.key) {
      // The error is set at the first conflict alone, so later passes over the same roster do not
      // raise it again. card_conflict stays set and makes build_section turn can_save off.
      if (!c->second.card_conflict) last_error = std::string(kCardConflict);
      c->second.card_conflict = true;
      continue;
    }
    // Reached with no card held or with the same key again, so a repeat refreshes the code and
    // identity.
    held = std::move(card);
  }
}

void Conversations::move_conversation(const std::string& from, const std::string& to) {
  auto node = conversations.extract(from);
  if (node.empty()) return;
  // The extracted node owns the old conversation until the function returns, so this reference
  // stays valid although the map no longer holds it.
  Conversation& old = node.mapped();
  if (auto it = conversations.find(to); it != conversations.end()) {
    Conversation& into = it->second;
    std::set<proto::Uuid> ids;
    for (const auto& e : into.entries) ids.insert(e.id);
    for (auto& e : old.entries) {
      // An entry whose id the target already has is dropped, and the target's copy with its state
      // is kept.
      if (!ids.insert(e.id).second) continue;
      into.entries.push_back(std::move(e));
      while (into.entries.size() > kMaxHistoryEntries) {
        // The id leaves the set together with its entry, so the set keeps matching what the target
        // holds.
        ids.erase(into.entries.front().id);
        into.entries.erase(into.entries.begin());
      }
    }
    // Entries from both sides may interleave in time. The sort is stable, so at equal times the
    // target's own entries stay ahead of the moved ones.
    std::stable_sort(into.entries.begin(), into.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
    into.unread = add_saturating(into.unread, old.unread);
    // Texts already given to a session must stay marked under the new key, or first_pending_text
    // would pick them again.
    into.handed_over.insert(old.handed_over.begin(), old.handed_over.end());
    into.file_queue.insert(into.file_queue.end(), old.file_queue.begin(), old.file_queue.end());
  }
  if (open_key == from) open_key = to;
  if (notice && notice->key == from) notice->key = to;
  // The sessions remember each handed text by conversation key. Without this renaming, text_sent
  // and oldest_text_failed would look under the old key and leave the entry Pending.
  for (auto& [number, s] : sessions)
    for (auto& h : s.handed)
      if (h.first == from) h.first = to;
}

// Lists conversations that belong to a contact; those without a contact id are left out even if a
// text is pending.
std::vector<std::string> Conversations::conversations_with_outgoing_work() const {
  std::vector<std::string> out;
  for (const auto& [key, c] : conversations)
    if (c.contact_id && (first_pending_text(c) || !c.file_queue.empty())) out.push_back(key);
  return out;
}

void Conversations::text_sent(std::uint64_t number, const proto::Uuid& id) {
  auto s = sessions.find(number);
  if (s == sessions.end()) return;
  auto& handed = s->second.handed;
  auto it =
      std::find_if(handed.begin(), handed.end(), [&](const auto& h) { return h.second == id; });
  if (it == handed.end()) return;
  // Copied, because the erase below destroys the string that the iterator points to.
  const std::string key = it->first;
  handed.erase(it);
  auto c = conversations.find(key);
  if (c == conversations.end()) return;
  c->second.handed_over.erase(id);
  for (auto& e : c->second.entries)
    if (e.id == id && e.dir == ChatEntryDir::Out) e.state = ChatEntryState::Sent;
}

// The failure comes without an id, so the front of handed is taken as the failed text. This rests
// on pump_outbox appending in sending order: with A and B handed over, the first call fails A and
// leaves B waiting.
void Conversations::oldest_text_failed(std::uint64_t number) {
  auto s = sessions.find(number);
  if (s == sessions.end() || s->second.handed.empty()) return;
  auto [key, id] = s->second.handed.front();
  s->second.handed.pop_front();
  auto c = conversations.find(key);
  if (c == conversations.end()) return;
  c->second.handed_over.erase(id);
  // Failed is no longer Pending, so pump_outbox does not retry the text by itself.
  for (auto& e : c->second.entries)
    if (e.id == id && e.dir == ChatEntryDir::Out) e.state = ChatEntryState::Failed;
}

// Sends at most one text per session and returns when to call again, or nullopt if no session had
// one to send. send_slot is shared by all sessions: if two have a pending text and kSendSpacing is
// above zero, the first sends now, the second finds the slot taken, and the answer is now +
// kSendSpacing.
std::optional<Instant> Conversations::pump_outbox(Instant now) {
  std::optional<Instant> answer;
  for (auto& [number, s] : sessions) {
    auto key = session_key(s);
    // With no connected partner, or with several conversations in one session, nothing is sent and
    // the text stays pending.
    if (!key) continue;
    auto c = conversations.find(*key);
    if (c == conversations.end()) continue;
    const Entry* e = first_pending_text(c->second);
    if (!e) continue;
    if (now < send_slot) {
      answer = send_slot;
      continue;
    }
    // The own door link only to participants that proved the contact's identity.
    const StoredContact* contact = find_contact(contacts, *key);
    if (s.contact_key == *key && s.door_link && contact && contact->identity)
      for (const auto& p : s.roster) {
        // The insert comes last, so a participant is recorded only once connected and proven. One
        // who proves the identity later still gets the link, and a recorded one does not get it
        // twice.
        if (!participant_connected(p) || !proves(p, *contact->identity) ||
            !s.card_recipients.insert(p.id).second)
          continue;
        if (s.port) s.port->share_contact(p.id, *s.door_link);
      }
    if (s.port) s.port->send_text(e->id, *e->text);
    // The append order here is what oldest_text_failed reads back, and the mark in handed_over
    // keeps the still Pending entry from being picked again.
    s.handed.emplace_back(*key, e->id);
    s.last_activity = now;
    c->second.handed_over.insert(e->id);
    send_slot = now + kSendSpacing;
    answer = send_slot;
  }
  return answer;
}

// Besides the flag, a contact stored without an identity counts as unverified, since nobody could
// have proven it.
bool Conversations::shown_unverified(const Conversation& c) const {
  if (c.unverified) return true;
  const StoredContact* contact = c.contact_id ? find_contact(contacts, *c.contact_id) : nullptr;
  return contact && !contact->identity;
}

forms::ContactChatsSnapshot Conversations::build_section() const {
  forms::ContactChatsSnapshot section;
  for (const auto& [key, c] : conversations) {
    const bool open = open_key == key;
    // An empty conversation is shown just while it is open.
    if (c.entries.empty() && !open) continue;
    forms::ContactConversation row;
    row.key = key;
    row.contact_id = c.contact_id;
    row.name = c.name;
    row.unverified = shown_unverified(c);
    row.can_save = c.unverified && c.partner_card && !c.card_conflict;
    row.unread = c.unread;
    if (!c.entries.empty()) {
      row.last_text = c.entries.back().text;
      row.last_at = c.entries.back().at;
    }
    row.open = open;
    // Connected needs a session whose connected participants all map to this key. A session that
    // merely carries the key as its contact_key counts as Connecting, and with neither the state
    // keeps its default.
    if (session_for_key(key))
      row.session_state = forms::ContactChatSessionState::Connected;
    else if (!sessions_of_key(key).empty())
      row.session_state = forms::ContactChatSessionState::Connecting;
    for (const auto& e : c.entries) {
      forms::ChatEntry out;
      out.id = e.id.to_string();
      out.dir = e.dir;
      out.text = e.text;
      if (e.file) {
        forms::ChatEntryFile f;
        f.name = e.file->name;
        f.size = e.file->size;
        // Needs a received file that transfer_index still knows under the entry's id.
        f.revealable = e.dir == ChatEntryDir::In && transfer_index.contains(e.id);
        out.file = std::move(f);
      }
      out.at = e.at;
      out.state = e.state;
      row.entries.push_back(std::move(out));
    }
    section.conversations.push_back(std::move(row));
  }
  std::stable_sort(section.conversations.begin(), section.conversations.end(),
                   [](const forms::ContactConversation& a, const forms::ContactConversation& b) {
                     // Conversations with a date come first, newest on top. The key breaks ties,
                     // so equal data gives an equal order and publish does not see a mere
                     // reordering as a change.
                     if (a.last_at.has_value() != b.last_at.has_value())
                       return a.last_at.has_value();
                     if (a.last_at && *a.last_at != *b.last_at) return *a.last_at > *b.last_at;
                     return a.key < b.key;
                   });
  if (notice)
    section.glimt = forms::ContactChatGlimt{notice->id, notice->key, notice->name,
                                            notice->unverified, notice->text};
  section.attention = attention;
  section.error = last_error;
  return section;
}

void Conversations::publish() {
  // Attention ends here once no conversation has anything unread, including those without a
  // contact.
  if (std::none_of(conversations.begin(), conversations.end(),
                   [](const auto& c) { return c.second.unread > 0; }))
    attention = false;
  std::map<std::string, std::uint32_t> unread;
  // Zero counts are entered too. The key can be looked up as a contact item's id below, because a
  // contact's conversation is keyed by that id.
  for (const auto& [key, c] : conversations)
    if (c.contact_id) unread[key] = c.unread;
  // Set before the app state is tested, so the counts are current even without one.
  unread_->set(unread);
  auto section = build_section();
  if (!app_state_) return;
  auto with_unread = [&](state::AppSnapshot& s) {
    for (auto& item : s.contacts.items) {
      auto it = unread.find(item.id);
      item.unread = it == unread.end() ? 0 : it->second;
    }
  };
  const auto current = app_state_->snapshot();
  auto wanted = current;
  with_unread(wanted);
  // Comparing with the last section alone would not do: the app state may hold another section by
  // now, or contact items whose unread counts have to be filled in again.
  if (last_published_ && *last_published_ == section && current.contact_chats == section &&
      wanted.contacts.items == current.contacts.items)
    return;
  last_published_ = section;
  auto published = app_state_->update([&](state::AppSnapshot& s) {
    s.contact_chats = section;
    // The counts are applied again to the state being updated, as it may differ from the snapshot
    // compared above.
    with_unread(s);
  });
  if (emit_) emit_(published);
}

}  // namespace qev::app::contact_chat
