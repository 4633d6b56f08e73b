// The contact chat's sessions: when one is wanted, its start in steps that
// never hold the service, the door session's rule and the presence probes.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "blocking_step.hpp"
#include "qev/app/contact_chat/service.hpp"
#include "qev/log/log.hpp"

namespace qev::app::contact_chat {

namespace {

// The book builds its list of waiting conversations on each call, and a key missing from it
// answers false.
bool has_work(const Conversations& book, const std::string& key) {
  const auto work = book.conversations_with_outgoing_work();
  return std::find(work.begin(), work.end(), key) != work.end();
}

}  // namespace

// A wanted start goes on through start_session and prepare_session, or first through
// start_presence_probe and status_probed. Repeated calls do nothing while the key has a session or
// a start under way.
void ContactChats::ensure_session(const std::string& key) {
  if (!deps_.sessions || winding_down_) return;
  const bool wanted =
      book_.open_key == key || (book_.conversations.contains(key) && has_work(book_, key));
  if (!wanted || book_.session_for_key(key) || !book_.sessions_of_key(key).empty() ||
      starting_.contains(key))
    return;
  // Both false and an unknown status miss this test, so a contact not listed as reachable is still
  // probed.
  if (contact_reachability(key) == true) return start_session(key);
  start_presence_probe(key);
}

// Reachability is asked here first because ensure_session would send a probe for each of the other
// contacts.
void ContactChats::start_pass() {
  for (const auto& key : book_.conversations_with_outgoing_work())
    if (contact_reachability(key) == true) ensure_session(key);
}

// An empty key means the door session. The entry in starting_ is made before the first blocking
// step, so a second call for the same key returns at the check.
void ContactChats::start_session(const std::optional<std::string>& key) {
  if (!deps_.sessions || winding_down_ || !book_.sessions_of_key(key).empty() ||
      starting_.contains(key))
    return;
  // Starts under way count: each of them ends as a session or a refusal.
  if (book_.sessions.size() + starting_.size() >= kMaxSessions) {
    book_.last_error = std::string(kTooManyChats);
    return;
  }
  // The token tells two starts of one key apart. If start 4 is cancelled and start 5 follows, the
  // late result of 4 no longer matches and is dropped.
  const std::uint64_t token = next_start_token_++;
  starting_[key] = token;
  if (!key) return prepare_session(key, std::nullopt, token);
  using Loaded = tavro::support::Result<std::vector<StoredContact>, std::string>;
  blocking<Loaded>(deps_.load_contacts, [key, token](ContactChats& s, std::optional<Loaded> list) {
    if (!s.start_current(key, token)) return;
    if (!list) return s.start_failed(key, std::string(kContactsNotRead));
    if (!*list) return s.start_failed(key, list->error());
    // The fresh list is adopted before the lookup, so the book is up to date even when the contact
    // turns out to be gone.
    s.adopt_contacts(std::move(list->value()));
    auto contact = std::find_if(s.book_.contacts.begin(), s.book_.contacts.end(),
                                [&](const StoredContact& c) { return c.id == *key; });
    if (contact == s.book_.contacts.end()) return s.start_failed(key, std::string(kNotStored));
    s.prepare_session(key, *contact, token);
  });
}

void ContactChats::prepare_session(const std::optional<std::string>& key,
                                   std::optional<StoredContact> contact, std::uint64_t token) {
  using Prepared = tavro::support::Result<std::shared_ptr<PreparedStart>, std::string>;
  // Preparing runs as a blocking step with its own copies of the starter and the contact. The
  // start itself waits for the continuation, after the token has been checked again.
  blocking<Prepared>([starter = deps_.sessions,
                      contact = std::move(contact)] { return starter->prepare(contact); },
                     [key, token](ContactChats& s, std::optional<Prepared> prepared) {
                       // A call start or the contact's removal came first: nothing was started.
                       if (!s.start_current(key, token)) return;
                       if (!prepared) return s.start_failed(key, std::string(kNoCredentials));
                       if (!*prepared) return s.start_failed(key, prepared->error());
                       // The number is read here but advanced after a successful start, so a
                       // refused start uses none up: with 3 next, a refusal leaves 3 for the
                       // following start.
                       const std::uint64_t number = s.next_session_;
                       auto started = s.deps_.sessions->start(number, std::move(prepared->value()));
                       if (!started) return s.start_failed(key, started.error());
                       s.starting_.erase(key);
                       ++s.next_session_;
                       ChatSession session;
                       session.number = number;
                       session.contact_key = key;
                       session.door_link = started->door_link;
                       session.files = started->files;
                       session.started = session.last_activity = s.deps_.clock->now();
                       session.port = started->port;
                       session.participant_id = started->participant_id;
                       // The door session's own presence in the personal room is no visitor.
                       if (!key) s.door_acted_on_.insert(started->participant_id);
                       s.book_.sessions.emplace(number, std::move(session));
                       s.book_.last_error.reset();
                     });
}

bool ContactChats::start_current(const std::optional<std::string>& key, std::uint64_t token) const {
  auto it = starting_.find(key);
  return it != starting_.end() && it->second == token;
}

// Dropping the entry lets the key be tried again. The log line leaves out the key and the reason;
// the reason goes to the book's last_error.
void ContactChats::start_failed(const std::optional<std::string>& key, std::string text) {
  starting_.erase(key);
  QEV_WARN(kChatLogTarget).msg("a contact-chat session could not start");
  book_.last_error = std::move(text);
}

// This does not stop a blocking step already running. Its result finds no matching token and is
// discarded without an error text.
void ContactChats::cancel_starts(const std::optional<std::string>& key) {
  starting_.erase(key);
}

void ContactChats::door_presence(std::set<std::string> entries) {
  std::set<std::string> own;
  for (const auto& [number, s] : book_.sessions)
    if (!s.contact_key) own.insert(s.participant_id);
  // A visitor who left is forgotten and counts as new on return. A door session's own id stays
  // even while the presence list does not show it yet. This must run before entries is moved away.
  std::erase_if(door_acted_on_,
                [&](const std::string& e) { return !entries.contains(e) && !own.contains(e); });
  door_presence_ = std::move(entries);
  door_session_rule();
}

void ContactChats::door_session_rule() {
  door_retry_.reset();
  // std::includes needs sorted ranges, which the sets provide. An empty presence list is included
  // in any set, so an empty room starts nothing.
  if (std::includes(door_acted_on_.begin(), door_acted_on_.end(), door_presence_.begin(),
                    door_presence_.end()))
    return;
  if (!book_.sessions_of_key(std::nullopt).empty() || starting_.contains(std::nullopt)) return;
  // A door session that met nobody holds the next one back, so that an
  // unanswered presence does not make a session after every change.
  if (last_door_ && !last_door_->peer_seen) {
    // The wait counts from the start of the last door session, not its end. At exactly this
    // instant the start goes ahead.
    const Instant at = last_door_->started + kDoorRetry;
    if (deps_.clock->now() < at) {
      door_retry_ = at;
      return;
    }
  }
  start_session(std::nullopt);
}

// Three answers: true for Available or Dnd, false for another known status, and empty when there
// is no application state, no such contact or no status.
std::optional<bool> ContactChats::contact_reachability(const std::string& key) const {
  if (!deps_.app_state) return std::nullopt;
  for (const auto& item : deps_.app_state->snapshot().contacts.items) {
    if (item.id != key) continue;
    if (!item.status) return std::nullopt;
    return *item.status == forms::ContactStatus::Available ||
           *item.status == forms::ContactStatus::Dnd;
  }
  return std::nullopt;
}

void ContactChats::start_presence_probe(const std::string& key) {
  if (!deps_.probe || !executor_) return;
  if (std::none_of(book_.contacts.begin(), book_.contacts.end(),
                   [&](const StoredContact& c) { return c.id == key; }))
    return;
  // One probe per key at a time; status_probed removes the key again.
  if (!pending_probes_.insert(key).second) return;
  // The coroutine takes its data as parameters because they are copied into its frame. Captures
  // would be gone with the lambda object once this function returns.
  auto probe = [](ProbeStatus look, std::string key,
                  async::WeakSender<Request> self) -> boost::asio::awaitable<void> {
    std::optional<std::uint8_t> status;
    // A failed look becomes an empty status, so the answer is still pushed and the key leaves
    // pending_probes_.
    try {
      status = co_await look(key);
    } catch (const std::exception&) {
      status.reset();
    }
    // Dropped when the service is gone.
    self.push(req::StatusProbed{std::move(key), status});
  };
  boost::asio::co_spawn(executor_, probe(deps_.probe, key, self_), boost::asio::detached);
}

void ContactChats::status_probed(const req::StatusProbed& r) {
  pending_probes_.erase(r.key);
  if (!r.status || *r.status >= 2) return;
  // The conversation may have been closed or emptied while the probe ran, so the wish is checked
  // anew. start_session is called directly because ensure_session could ask for another probe.
  const bool wanted = book_.open_key == r.key || has_work(book_, r.key);
  if (wanted && book_.sessions_of_key(r.key).empty()) start_session(r.key);
}

void ContactChats::take_inbound(req::InboundText r) {
  auto s = book_.sessions.find(r.session);
  if (s == book_.sessions.end()) return;
  auto p = std::find_if(s->second.roster.begin(), s->second.roster.end(),
                        [&](const engine::ParticipantView& v) { return v.id == r.sender; });
  // Once one text of a sender is held, later ones queue behind it even if the binding is settled
  // by now, so they cannot overtake it.
  const bool behind = std::any_of(held_.begin(), held_.end(), [&](const HeldText& h) {
    return h.text.session == r.session && h.text.sender == r.sender;
  });
  if (behind || (p != s->second.roster.end() && awaits_binding(*p))) {
    s->second.last_activity = deps_.clock->now();
    // A full queue delivers its oldest text early instead of losing one.
    if (held_.size() >= kMaxHeldTexts) {
      req::InboundText oldest = std::move(held_.front().text);
      held_.pop_front();
      inbound_text(oldest);
    }
    held_.push_back({std::move(r), deps_.clock->now() + kBindingWait});
    return;
  }
  inbound_text(r);
}

void ContactChats::release_held(bool everything, std::optional<std::uint64_t> only) {
  const Instant now = deps_.clock->now();
  std::vector<req::InboundText> out;
  // Texts are collected first and delivered after the erase, so inbound_text does not run while
  // held_ is being changed. Their order is kept.
  std::erase_if(held_, [&](HeldText& h) {
    if (only && h.text.session != *only) return false;
    auto s = book_.sessions.find(h.text.session);
    bool go = everything || h.until <= now || s == book_.sessions.end();
    // A sender missing from the roster stays held until the time runs out, unless everything is
    // released.
    if (!go)
      for (const auto& p : s->second.roster)
        if (p.id == h.text.sender) go = !awaits_binding(p);
    if (go) out.push_back(std::move(h.text));
    return go;
  });
  for (const auto& text : out) inbound_text(text);
}

std::optional<Instant> ContactChats::next_held() const {
  std::optional<Instant> out;
  for (const auto& h : held_)
    if (!out || h.until < *out) out = h.until;
  return out;
}

// Waiting lasts while no card has come, or while the contact counts as known but no stored contact
// in the book has its identity yet.
bool ContactChats::awaits_binding(const engine::ParticipantView& p) const {
  if (!p.card_contact) return true;
  return p.contact_known &&
         std::none_of(book_.contacts.begin(), book_.contacts.end(), [&](const StoredContact& c) {
           return c.identity && *c.identity == *p.card_contact;
         });
}

// Conversations of contacts no longer in the list keep their last name.
void ContactChats::adopt_contacts(std::vector<StoredContact> list) {
  book_.contacts = std::move(list);
  for (auto& [key, c] : book_.conversations)
    for (const auto& contact : book_.contacts)
      if (c.contact_id && contact.id == *c.contact_id) c.name = contact.name;
}

void ContactChats::reload_contacts() {
  if (reloading_) return;
  reloading_ = true;
  using Loaded = tavro::support::Result<std::vector<StoredContact>, std::string>;
  blocking<Loaded>(deps_.load_contacts, [](ContactChats& s, std::optional<Loaded> list) {
    // The flag falls on failure too, or no later reload could run. A failed read keeps the old
    // list.
    s.reloading_ = false;
    if (list && *list) s.adopt_contacts(std::move(list->value()));
  });
}

}  // namespace qev::app::contact_chat
