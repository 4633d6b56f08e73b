// The contact chat service: its loop and its requests.
#include "qev/app/contact_chat/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "blocking_step.hpp"
#include "qev/app/contact_chat/keys.hpp"
#include "qev/async/waker.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/log/log.hpp"

namespace qev::app::contact_chat {

using tavro::support::err;

namespace {

// Gathers the call operators of several lambdas in one object, so that std::visit picks the
// handler by request type and a type without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The cast is unchecked: each session put in the book must carry a ChatSessionPort as its port.
ChatSessionPort& port_of(ChatSession& s) {
  return static_cast<ChatSessionPort&>(*s.port);
}

}  // namespace

// book_ is built from deps_ after the move into it, so deps_ must be declared before book_ in the
// class, as members are initialised in that order.
ContactChats::ContactChats(ServiceDeps deps, async::WeakSender<Request> self,
                           std::shared_ptr<UnreadMap> unread)
    : deps_(std::move(deps)),
      self_(std::move(self)),
      book_(deps_.app_state, deps_.emit, deps_.clock->now(), std::move(unread)) {}

// Service and handle share one queue and one unread map. The service gets just a weak sender while
// the strong one goes to the handle, so the service does not hold its own queue open.
Spawned make_contact_chats(ServiceDeps deps) {
  auto [tx, rx] = async::make_queue<Request>();
  auto unread = std::make_shared<UnreadMap>();
  auto service = std::make_shared<ContactChats>(std::move(deps), tx.weak(), unread);
  return {std::move(service), std::make_shared<ContactChatsHandle>(std::move(tx), unread),
          std::move(rx)};
}

// Finds the session whose idle time runs out first, and that moment. With last activity at 40 s
// and at 10 s the second wins, as the same kIdleEnd is added to both; on a tie the first in map
// order stays. The result is empty when there are no sessions or each has a queued file still on
// offer.
std::optional<std::pair<std::uint64_t, Instant>> ContactChats::next_idle_end() const {
  std::optional<std::pair<std::uint64_t, Instant>> out;
  for (const auto& [number, s] : book_.sessions) {
    if (!s.open_queued.empty()) continue;  // the contact may still take the file
    const Instant at = s.last_activity + kIdleEnd;
    if (!out || at < out->second) out = std::pair(number, at);
  }
  return out;
}

// Runs the service as one loop. Each turn serves at most one ready source, then moves waiting work
// on and publishes the state; the loop sleeps only after a turn that found nothing ready. The
// shared pointer parameter keeps the service alive as long as the coroutine.
boost::asio::awaitable<void> ContactChats::run(std::shared_ptr<ContactChats> s,
                                               async::Receiver<Request> requests) {
  s->executor_ = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<async::Waker>(s->executor_);
  // The queue and the alarms below share this waker, so a new request and a due deadline both end
  // the same wait.
  requests.set_wake(wake);
  engine::EngineClock& clock = *s->deps_.clock;
  constexpr std::size_t kSources = 5;
  std::size_t first = 0;
  for (;;) {
    const Instant now = clock.now();
    // These moments are read once per turn. At most one source is served before they are read
    // again, so the session number in idle is still current when its case is reached.
    const auto notice_at = s->book_.notice ? std::optional(s->book_.notice->until) : std::nullopt;
    const auto idle = s->next_idle_end();
    const auto door_retry = s->door_retry_;
    // One ready source per turn, taken in turn so that none starves the others.
    bool served = false;
    // The order rotates with first: at 3 the sources are tried as 3, 4, 0, 1, 2. Since first moves
    // on by one each turn, a source that is due waits at most five turns, even when requests never
    // stop coming.
    for (std::size_t i = 0; i < kSources && !served; ++i) {
      switch ((first + i) % kSources) {
        case 0:
          if (auto r = requests.try_pop()) {
            s->handle(std::move(*r));
            served = true;
          }
          break;
        case 1:
          if (notice_at && *notice_at <= now) {
            s->book_.notice.reset();
            served = true;
          }
          break;
        case 2:
          if (s->work_deadline_ && *s->work_deadline_ <= now) {
            // Only the deadline is cleared here. Marking the turn as served is what leads to the
            // steps below, which do the due work and set the next deadline.
            s->work_deadline_.reset();
            served = true;
          }
          break;
        case 3:
          if (door_retry && *door_retry <= now) {
            s->door_session_rule();
            served = true;
          }
          break;
        default:
          if (idle && idle->second <= now) {
            s->end_session(idle->first);
            served = true;
          }
      }
    }
    first = (first + 1) % kSources;
    if (served) {
      // Whatever was served may have made other work possible, so held items, the outbox and files
      // are all tried after it. The earliest moment they ask for becomes the deadline: with 8 s
      // from the outbox, 5 s from held items and 9 s from files, work_deadline_ ends at 5 s.
      s->release_held();
      s->work_deadline_ = s->book_.pump_outbox(clock.now());
      if (auto held = s->next_held(); held && (!s->work_deadline_ || *held < *s->work_deadline_))
        s->work_deadline_ = held;
      if (auto wait = s->files_step(); wait && (!s->work_deadline_ || *wait < *s->work_deadline_))
        s->work_deadline_ = wait;
      // Publishing comes last, so that it covers what the steps above changed. The loop then looks
      // for more ready work before it sleeps.
      s->book_.publish();
      continue;
    }
    // This must come before the alarms are set, as it may clear wind_down_until_. A passed
    // deadline left in place would keep asking for an alarm that is already due.
    s->settle_wind_down(now);
    // Checked only after a turn in which try_pop had nothing to give, so requests already queued
    // are handled before the loop ends.
    if (requests.finished()) break;
    // The alarms last for one wait. They go out of scope before the next turn, which sets new ones
    // from the deadlines as they stand then.
    std::vector<std::unique_ptr<engine::Alarm>> alarms;
    for (auto at : {notice_at, s->work_deadline_, door_retry,
                    idle ? std::optional(idle->second) : std::nullopt, s->wind_down_until_})
      if (at) alarms.push_back(clock.alarm(*at, wake));
    co_await wake->wait();
  }
  // The end waits for each session in turn, so none outlives the service.
  std::vector<std::uint64_t> numbers;
  // The numbers are copied first because end_session erases from the map, and the map can change
  // during each wait. That is also why each number is looked up again.
  for (const auto& [number, session] : s->book_.sessions) numbers.push_back(number);
  for (const auto number : numbers) {
    auto it = s->book_.sessions.find(number);
    if (it == s->book_.sessions.end()) continue;
    // This copy keeps the port alive: end_session erases the session entry, and ended() is awaited
    // after that.
    const auto port = std::static_pointer_cast<ChatSessionPort>(it->second.port);
    s->end_session(number);
    co_await port->ended();
  }
}

// Takes a request to its end or to the point where it must wait for file work. Handlers that wait
// move the reply into their continuation, so a caller may get its answer many turns later, with
// other requests handled in between. Reports about a session that is already gone are dropped.
void ContactChats::handle(Request request) {
  std::visit(Overloaded{
                 [&](req::Open& r) {
                   // Opening without a key means that no conversation is open any more.
                   if (!r.key) {
                     book_.open_key.reset();
                     r.reply.send({});
                     return;
                   }
                   open(*r.key, std::move(r.reply));
                 },
                 [&](req::Send& r) { send(std::move(r)); },
                 [&](req::MarkRead& r) { mark_read(std::move(r)); },
                 [&](req::LoadAll&) { load_all(); },
                 [&](req::OpenMessageNotice& r) {
                   // The id shows whether the notice acted on is still the current one, so a newer
                   // notice that took its place is not opened in its stead.
                   if (!book_.notice || book_.notice->id != r.id)
                     return r.reply.send(err(std::string(kNoticeStale)));
                   open(book_.notice->key, std::move(r.reply));
                 },
                 [&](req::DismissMessageNotice& r) {
                   if (!book_.notice || book_.notice->id != r.id)
                     return r.reply.send(err(std::string(kNoticeStale)));
                   book_.notice.reset();
                   r.reply.send({});
                 },
                 [&](req::FileContext& r) {
                   auto number = book_.session_for_key(canonical_key(r.key));
                   if (!number) return r.reply.send(err(std::string(kNotConnected)));
                   // The index operator would create an empty session for an unknown number, so
                   // this relies on session_for_key returning a number that is in the map.
                   r.reply.send(req::SessionFileContext{*number, book_.sessions[*number].files});
                 },
                 [&](req::SaveContact& r) { save_contact(std::move(r)); },
                 [&](req::FindTransfer& r) {
                   auto it = book_.transfer_index.find(r.transfer);
                   if (it == book_.transfer_index.end()) return r.reply.send(std::nullopt);
                   r.reply.send(req::FoundTransfer{it->second.name, it->second.size,
                                                   it->second.path, it->second.folder});
                 },
                 [&](req::QueueFile& r) { queue_file(std::move(r)); },
                 [&](req::OfferFiles& r) { offer_files(std::move(r)); },
                 [&](req::TransferCommand& r) { transfer_command(std::move(r)); },
                 [&](req::IsFileOffered& r) {
                   // Offers are recorded by conversation and path together, so a file offered to
                   // one contact does not count as offered to another.
                   r.reply.send(book_.offered_files.contains({canonical_key(r.key), r.path}));
                 },
                 [&](req::IsFileSent& r) {
                   r.reply.send(book_.sent_files.contains({canonical_key(r.key), r.path}));
                 },
                 [&](req::CloseForCall& r) { close_for_call(std::move(r)); },
                 [&](req::ContactRemoved& r) { contact_removed(std::move(r)); },
                 [&](req::WindDown& r) { wind_down(std::move(r)); },
                 [&](req::ContactsChanged&) { start_pass(); },
                 [&](req::StatusProbed& r) { status_probed(r); },
                 [&](req::DoorPresence& r) { door_presence(std::move(r.entries)); },
                 [&](req::RosterChanged& r) {
                   auto it = book_.sessions.find(r.session);
                   if (it == book_.sessions.end()) return;
                   it->second.roster = std::move(r.roster);
                   book_.take_partner_cards(r.session);
                 },
                 [&](req::InboundText& r) { inbound_text(r); },
                 [&](req::TextSent& r) {
                   // The state changes before the save, because save_history copies the entries at
                   // the moment it is called.
                   book_.text_sent(r.session, r.id);
                   touch(r.session);
                   save_history_of_session_entry(r.session);
                 },
                 [&](req::TextFailed& r) {
                   // The book is given just the session and no text id, so it has to pick the
                   // failed text by itself.
                   book_.oldest_text_failed(r.session);
                   save_history_of_session_entry(r.session);
                 },
                 [&](req::SessionEnded& r) { session_ended(r.session); },
                 [&](req::SessionEventReceived& r) { on_session_event(r.session, r.event); },
                 [&](req::Resume& r) { r.step(*this); },
             },
             request);
}

// Puts off the idle end of the session, which next_idle_end counts from last_activity.
void ContactChats::touch(std::uint64_t session) {
  if (auto it = book_.sessions.find(session); it != book_.sessions.end())
    it->second.last_activity = deps_.clock->now();
}

void ContactChats::save_history_of_session_entry(std::uint64_t session) {
  // The entry's state changed in the conversation the session carries.
  auto it = book_.sessions.find(session);
  if (it == book_.sessions.end()) return;
  if (auto key = book_.session_key(it->second)) save_history(*key);
}

// Opens a conversation once its history is in memory. A door key has no stored history, so finish
// runs at once and succeeds only if the conversation exists already; a contact key may first need
// a load.
void ContactChats::open(const std::string& raw, async::ReplySender<Answer> reply) {
  if (auto valid = validate_conversation_key(raw); !valid) return reply.send(err(valid.error()));
  const std::string key = canonical_key(raw);
  // The reply sits in a shared pointer because finish ends up in a std::function, which needs a
  // copyable callable.
  auto finish = [key, reply = std::make_shared<async::ReplySender<Answer>>(std::move(reply))](
                    ContactChats& s, std::optional<std::string> error) {
    if (error) return reply->send(err(std::move(*error)));
    // Looked up only now, as the conversation may have been removed while other requests ran
    // during the load.
    auto c = s.book_.conversations.find(key);
    if (c == s.book_.conversations.end()) return reply->send(err(std::string(kGone)));
    s.book_.open_key = key;
    s.book_.drop_notice_for(key);
    // The file is written only if the count really changes, so opening a conversation that is
    // already read costs no write.
    if (c->second.unread != 0) {
      c->second.unread = 0;
      s.save_history(key);
    }
    // Opening a door conversation starts no session from here; only contacts get one.
    if (is_contact_key(key)) s.ensure_session(key);
    reply->send({});
  };
  if (is_contact_key(key))
    with_history(key, [this, finish](std::optional<std::string> e) { finish(*this, e); });
  else
    finish(*this, std::nullopt);
}

// Stores a text as pending and answers. Success means that the text was accepted, not that it was
// delivered: the loop pumps the outbox after this request, and a later TextSent or TextFailed
// settles the entry.
void ContactChats::send(req::Send r) {
  if (auto valid = validate_conversation_key(r.key); !valid)
    return r.reply.send(err(valid.error()));
  auto text = validate_chat_message(r.text);
  if (!text) return r.reply.send(err(text.error()));
  const std::string key = canonical_key(r.key);
  auto reply = std::make_shared<async::ReplySender<Answer>>(std::move(r.reply));
  auto append = [this, key, reply, text = std::move(text).value()](std::optional<std::string> e) {
    if (e) return reply->send(err(std::move(*e)));
    auto c = book_.conversations.find(key);
    if (c == book_.conversations.end()) return reply->send(err(std::string(kGone)));
    push_conversation_entry(c->second, Entry{deps_.new_id(), ChatEntryDir::Out, text, std::nullopt,
                                             deps_.unix_millis(), ChatEntryState::Pending});
    // Saved before a session is asked for, so the write does not depend on whether one can be
    // started.
    save_history(key);
    if (is_contact_key(key)) ensure_session(key);
    reply->send({});
  };
  if (is_contact_key(key))
    with_history(key, std::move(append));
  else
    append(std::nullopt);
}

void ContactChats::mark_read(req::MarkRead r) {
  const std::string key = canonical_key(r.key);
  // The notice goes even if the conversation turns out to be gone, in which case the caller still
  // gets an error.
  book_.drop_notice_for(key);
  auto c = book_.conversations.find(key);
  if (c == book_.conversations.end()) return r.reply.send(err(std::string(kGone)));
  if (c->second.unread != 0) {
    c->second.unread = 0;
    save_history(key);
  }
  r.reply.send({});
}

// Makes sure that a contact's conversation is in memory and then calls then, with an error text or
// with nothing on success. The call can happen before this method returns, when the conversation
// is already loaded, or in a later turn, so callers must not rely on either order and must look up
// the conversation again inside then.
void ContactChats::with_history(const std::string& key,
                                std::function<void(std::optional<std::string>)> then) {
  if (book_.conversations.contains(key)) return then(std::nullopt);
  // The pointer leads into book_.contacts and is good only until that list is replaced. For this
  // reason load copies the name out before it starts the read.
  auto stored = [this, key]() -> const StoredContact* {
    for (const auto& c : book_.contacts)
      if (c.id == key) return &c;
    return nullptr;
  };
  auto load = [this, key, then, stored]() mutable {
    const StoredContact* contact = stored();
    if (!contact) return then(std::string(kNotStored));
    const std::string name = contact->name;
    auto path = deps_.chats_folder ? chat_history_path(*deps_.chats_folder, key) : std::nullopt;
    auto insert = [key, name, then](ContactChats& s, std::optional<HistoryLoad> load) {
      if (!load) return then(std::string(kHistoryNotRead));
      // Two loads of one history can overlap. The first to finish inserts the conversation, and a
      // later one leaves it alone, as it may already hold newer entries.
      if (!s.book_.conversations.contains(key)) {
        Conversation c;
        c.name = name;
        c.entries = std::move(load->history.entries);
        c.history_version = load->history.version;
        c.unread = load->history.unread;
        c.contact_id = key;
        // An unreadable file leads to a conversation that works in memory but is never saved,
        // because save_history stops at this flag. Otherwise the next message would replace the
        // old file with a nearly empty one.
        c.history_untouched = load->unreadable;
        if (load->unreadable) {
          QEV_WARN(kChatLogTarget).msg("a contact-chat history is unreadable and stays untouched");
          s.book_.last_error = std::string(kHistoryUnreadable);
        }
        s.book_.conversations.emplace(key, std::move(c));
      }
      then(std::nullopt);
    };
    // Without a path the conversation starts empty and is marked as unreadable, which also keeps
    // save_history away from it.
    if (!path) return insert(*this, HistoryLoad{History{}, true});
    blocking<HistoryLoad>([read = deps_.load_history, p = *path] { return read(p); },
                          std::move(insert));
  };
  // A known contact is loaded directly. For an unknown one the contacts are read once more and
  // load runs again; if the contact is still missing, load answers kNotStored, so there is no
  // second reread.
  if (stored()) return load();
  // Not among the contacts read last: read them once more.
  blocking<tavro::support::Result<std::vector<StoredContact>, std::string>>(
      deps_.load_contacts, [load, then](ContactChats& s, auto list) mutable {
        // Two failures are told apart: an empty list means that the step brought back no result,
        // an error inside it is the message of the contact store.
        if (!list) return then(std::string(kContactsNotRead));
        if (!*list) return then(list->error());
        s.adopt_contacts(std::move(list->value()));
        load();
      });
}

// Writes a conversation to its file without holding up the loop. Conversations without a contact
// id, such as those made for door participants, are kept in memory only, and so are those whose
// file must stay untouched.
void ContactChats::save_history(const std::string& key) {
  auto c = book_.conversations.find(key);
  if (c == book_.conversations.end() || c->second.history_untouched || !c->second.contact_id ||
      !deps_.chats_folder)
    return;
  auto path = chat_history_path(*deps_.chats_folder, key);
  if (!path) return;
  // One write of a file at a time: a change meanwhile writes again afterwards.
  if (!saving_.insert(key).second) {
    resave_.insert(key);
    return;
  }
  blocking<tavro::support::Result<void, ChatHistoryError>>(
      [p = *path, entries = c->second.entries, unread = c->second.unread] {
        return write_history_file(p, entries, unread);
      },
      [key](ContactChats& s, auto written) {
        // The key must leave saving_ before the repeat, or save_history would take this finished
        // write for one still under way and only note the key again. A failed write is reported in
        // last_error, and the entries stay in memory.
        s.saving_.erase(key);
        if (!written) {
          s.book_.last_error = std::string(kHistoryNotSaved);
        } else if (!*written) {
          QEV_WARN(kChatLogTarget)
              .text("error", text(written->error()))
              .msg("a contact-chat history could not be saved");
          s.book_.last_error = std::string(text(written->error()));
        }
        if (s.resave_.erase(key)) s.save_history(key);
        // Comes after the repeat, so that after_save can see whether a new write has begun.
        s.after_save(key);
      });
}

// Runs the steps that waited for the file to be free. If a repeated write has started, they stay
// until that one is done too.
void ContactChats::after_save(const std::string& key) {
  if (saving_.contains(key)) return;
  auto it = after_saves_.find(key);
  if (it == after_saves_.end()) return;
  // The steps are taken out of the map before they run, so a step may add new ones for the same
  // key without disturbing this loop.
  auto steps = std::move(it->second);
  after_saves_.erase(it);
  for (auto& step : steps) step(*this);
}

// Reads the contacts and their histories in one go. The work gets copies of the functions and the
// folder instead of the service, so it touches no state that the loop may be changing.
void ContactChats::load_all() {
  if (loaded_) return;
  using Loaded = std::pair<std::vector<StoredContact>, std::map<std::string, HistoryLoad>>;
  blocking<tavro::support::Result<Loaded, std::string>>(
      [load = deps_.load_contacts, read = deps_.load_history,
       folder = deps_.chats_folder]() -> tavro::support::Result<Loaded, std::string> {
        auto list = load();
        if (!list) return err(list.error());
        Loaded out;
        out.first = std::move(list.value());
        for (const auto& c : out.first) {
          auto path = folder ? chat_history_path(*folder, c.id) : std::nullopt;
          std::error_code ec;
          // A contact without a history file gets no conversation here. symlink_status does not
          // follow links, so a link that leads nowhere still counts as existing and is passed to
          // the reader.
          if (!path || !fs::exists(fs::symlink_status(*path, ec))) continue;
          out.second.emplace(c.id, read(*path));
        }
        return out;
      },
      [](ContactChats& s, auto loaded) {
        // Two LoadAll requests can run side by side, as loaded_ is set only at the end. The second
        // result is dropped here.
        if (!loaded || !*loaded || s.loaded_) return;  // the next LoadAll tries again
        s.loaded_ = true;
        auto& [contacts, histories] = loaded->value();
        s.book_.contacts = std::move(contacts);
        for (auto& [id, load] : histories) {
          // A conversation loaded earlier may hold newer entries than the file just read, so it is
          // kept.
          if (s.book_.conversations.contains(id)) continue;
          std::string name;
          for (const auto& c : s.book_.contacts)
            if (c.id == id) name = c.name;
          Conversation c;
          c.name = name;
          c.entries = std::move(load.history.entries);
          c.history_version = load.history.version;
          c.unread = load.history.unread;
          c.contact_id = id;
          c.history_untouched = load.unreadable;
          if (load.unreadable) {
            QEV_WARN(kChatLogTarget)
                .msg("a contact-chat history is unreadable and stays untouched");
            s.book_.last_error = std::string(kHistoryUnreadable);
          }
          s.book_.conversations.emplace(id, std::move(c));
        }
        // Conversations that were in memory before get the current contact name as well.
        for (auto& [key, c] : s.book_.conversations)
          for (const auto& contact : s.book_.contacts)
            if (contact.id == key) c.name = contact.name;
        s.start_pass();
      });
}

// Takes a session out of the book and asks its port to leave. An unknown number is ignored, so
// several paths may end the same session. Everything that refers to the session from the
// conversations has to be undone before the entry is erased.
void ContactChats::end_session(std::uint64_t number) {
  auto it = book_.sessions.find(number);
  if (it == book_.sessions.end()) return;
  release_held(true, number);  // what waited for a binding is kept as it stands
  // Texts it did not confirm go to the next session.
  for (const auto& [key, id] : it->second.handed)
    if (auto c = book_.conversations.find(key); c != book_.conversations.end())
      c->second.handed_over.erase(id);
  for (const auto& [tid, key] : it->second.transfers)
    if (auto c = book_.conversations.find(key); c != book_.conversations.end())
      c->second.transfer_states.erase(tid);
  // Queued files still on offer die with the session and are queued again.
  while (!it->second.open_queued.empty())
    offer_ended(it->second, it->second.open_queued.begin()->first, false);
  port_of(it->second).leave();
  // The session has left the book but has not reported its end yet. The number stays here until
  // session_ended removes it.
  ending_.insert(number);
  // A session without a contact key belongs to the door. Its start and whether a peer was seen are
  // kept, as the entry itself is about to go.
  if (!it->second.contact_key)
    last_door_ = LastDoorSession{it->second.started, it->second.peer_seen};
  book_.sessions.erase(it);
}

// Handles the report that a session is over, whether it was asked to leave or not. The erase must
// follow end_session, which puts the number into ending_.
void ContactChats::session_ended(std::uint64_t number) {
  end_session(number);  // a session that ended on its own
  ending_.erase(number);
  // Each close request waits for its own set of sessions. One waiting for 3 and 5 keeps 5 after
  // the first report and is answered after the second.
  for (auto it = closing_.begin(); it != closing_.end();) {
    it->waiting.erase(number);
    if (it->waiting.empty()) {
      it->done.send(true);
      it = closing_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends the door sessions and, if a key is given, those of that contact, and answers once they have
// all reported their end. Planned starts are cancelled first, so that none of them replaces a
// session being closed.
void ContactChats::close_for_call(req::CloseForCall r) {
  door_presence_.clear();
  door_retry_.reset();
  cancel_starts(std::nullopt);
  if (r.key) cancel_starts(canonical_key(*r.key));
  auto numbers = book_.sessions_of_key(std::nullopt);
  if (r.key) {
    auto more = book_.sessions_of_key(canonical_key(*r.key));
    numbers.insert(numbers.end(), more.begin(), more.end());
  }
  Closing closing{{}, std::move(r.done)};
  for (auto n : numbers) {
    end_session(n);
    closing.waiting.insert(n);
  }
  for (auto n : ending_)
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) closing.waiting.insert(n);
  // With no session to wait for, no report would ever trigger the answer, so it is sent now.
  if (closing.waiting.empty()) return closing.done.send(true);
  closing_.push_back(std::move(closing));
}

void ContactChats::wind_down(req::WindDown r) {
  winding_down_ = true;
  door_presence_.clear();
  door_retry_.reset();
  starting_.clear();
  // Ended now, so that nothing they report later starts a write the exit would cut.
  std::vector<std::uint64_t> numbers;
  // Copied because end_session erases from this map.
  for (const auto& [number, session] : book_.sessions) numbers.push_back(number);
  for (auto n : numbers) end_session(n);
  wind_down_waiting_.push_back(std::move(r.done));
  // A second request joins the first and keeps its deadline, so repeated requests cannot put off
  // the exit.
  if (!wind_down_until_) wind_down_until_ = deps_.clock->now() + kWindDownLimit;
}

// Answers the waiting wind-down requests when no write is running or the limit has passed. The
// answer is true if no write was left; a write that failed also counts as ended.
void ContactChats::settle_wind_down(Instant now) {
  if (wind_down_waiting_.empty()) return;
  const bool written = saving_.empty();
  // The deadline can be read without a check: wind_down sets it whenever it adds a waiter, and it
  // is cleared only together with the list.
  if (!written && now < *wind_down_until_) return;
  if (!written) {
    QEV_WARN(kChatLogTarget).msg("contact-chat histories were still being written at the quit");
  }
  for (auto& done : std::exchange(wind_down_waiting_, {})) done.send(written);
  wind_down_until_.reset();
}

// Removes a contact's sessions, then its conversation, then its file. Sessions go first, since
// ending one still works on the conversation.
void ContactChats::contact_removed(req::ContactRemoved r) {
  const std::string key = canonical_key(r.id);
  cancel_starts(key);
  for (auto n : book_.sessions_of_key(key)) end_session(n);
  book_.conversations.erase(key);
  book_.drop_notice_for(key);
  book_.forget_transfers_of(key);
  std::erase_if(book_.contacts, [&](const StoredContact& c) { return c.id == key; });
  if (book_.open_key == key) book_.open_key.reset();
  auto path = deps_.chats_folder ? chat_history_path(*deps_.chats_folder, key) : std::nullopt;
  auto done = std::make_shared<async::ReplySender<bool>>(std::move(r.done));
  if (!path) return done->send(true);
  // After a write of that file still under way.
  auto remove = [path = *path, done](ContactChats& s) {
    s.blocking<tavro::support::Result<void, ChatHistoryError>>(
        [path] { return delete_history_file(path); },
        [done](ContactChats& s, auto removed) {
          if (!removed || !*removed) {
            QEV_WARN(kChatLogTarget).msg("a removed contact's chat history could not be deleted");
            s.book_.last_error = std::string(kHistoryNotDeleted);
          }
          // The answer means that the attempt is over. A failed deletion shows in last_error, not
          // in the reply.
          done->send(true);
        });
  };
  // A write still under way could bring the file back after its deletion, so the deletion waits in
  // after_saves_. The noted repeat is dropped, as there is nothing left to save.
  if (saving_.contains(key)) {
    resave_.erase(key);
    after_saves_[key].push_back(std::move(remove));
  } else {
    remove(*this);
  }
}

// Puts a file in the conversation's queue and makes sure that a session is there to offer it.
void ContactChats::queue_file(req::QueueFile r) {
  const std::string key = canonical_key(r.key);
  auto reply = std::make_shared<async::ReplySender<Answer>>(std::move(r.reply));
  with_history(key, [this, key, path = std::move(r.path), reply](std::optional<std::string> e) {
    if (e) return reply->send(err(std::move(*e)));
    auto c = book_.conversations.find(key);
    // A file already on offer or in the queue is not added twice, yet the caller is told of
    // success in both cases.
    if (c != book_.conversations.end() && !book_.offered_files.contains({key, path})) {
      auto& queue = c->second.file_queue;
      if (std::find(queue.begin(), queue.end(), fs::path(path)) == queue.end())
        queue.emplace_back(path);
    }
    ensure_session(key);
    reply->send({});
  });
}

// Turns an unverified conversation into one of a stored contact, using the card its partner
// shared. The contact is stored first; only then does the conversation move from its old key to
// the contact's id.
void ContactChats::save_contact(req::SaveContact r) {
  if (auto valid = validate_conversation_key(r.key); !valid)
    return r.reply.send(err(valid.error()));
  const std::string key = canonical_key(r.key);
  auto c = book_.conversations.find(key);
  if (c == book_.conversations.end() || !c->second.unverified)
    return r.reply.send(err(std::string(kGone)));
  // A card that a namesake contradicted is not saved.
  if (!c->second.partner_card || c->second.card_conflict)
    return r.reply.send(err(std::string(kNoCardShared)));
  if (!deps_.remember_contact) return r.reply.send(err(std::string(kContactNotSaved)));
  using Stored = tavro::support::Result<std::vector<StoredContact>, std::string>;
  auto reply = std::make_shared<async::ReplySender<Answer>>(std::move(r.reply));
  // Name and card are copied for the work and again for the continuation, as the conversation may
  // change or vanish in between.
  blocking<Stored>(
      [remember = deps_.remember_contact, name = c->second.name, card = *c->second.partner_card] {
        return remember(name, card);
      },
      [key, card = *c->second.partner_card, reply](ContactChats& s, std::optional<Stored> stored) {
        if (!stored) return reply->send(err(std::string(kContactNotSaved)));
        if (!*stored) return reply->send(err(stored->error()));
        auto list = std::move(stored->value());
        // The new contact is found by the key on its card, because its id is known only from the
        // returned list and names need not be unique.
        auto saved = std::find_if(list.begin(), list.end(),
                                  [&](const StoredContact& c) { return c.identity == card.key; });
        if (saved == list.end()) return reply->send(err(std::string(kContactNotConfirmed)));
        const std::string id = saved->id;
        const std::string name = saved->name;
        s.book_.contacts = std::move(list);
        // Running sessions learn the new contact, so its participant is known there.
        for (auto& [number, session] : s.book_.sessions)
          port_of(session).remember_contact(card.key, name);
        // The contact's own history is loaded before the move, so that the moved entries do not
        // meet an id without a conversation. If the load fails, the conversation stays under its
        // old key.
        s.with_history(id, [&s, key, id, reply](std::optional<std::string> e) {
          if (e) return reply->send(err(std::move(*e)));
          s.book_.move_conversation(key, id);
          s.save_history(id);
          reply->send({});
        });
      });
}

// Applies what a session's engine reports: who is present, which texts came or were confirmed, and
// what happens to files. Partner cards are taken up after the events that pass through to the end.
void ContactChats::on_session_event(std::uint64_t number, const engine::SessionEvent& event) {
  auto s = book_.sessions.find(number);
  if (s == book_.sessions.end()) return;
  if (auto* view = std::get_if<engine::ev::StateView>(&event); view && view->view) {
    auto& session = s->second;
    session.roster = view->view->participants;
    if (std::any_of(session.roster.begin(), session.roster.end(), participant_connected))
      session.peer_seen = true;
    // An empty roster ends the session only once somebody has been connected. A new session with
    // nobody in it goes on, while one whose last participant has left ends at once.
    if (session.roster.empty() && session.peer_seen) return end_session(number);
    // A participant the session knows as a contact that the service has not read.
    if (std::any_of(
            session.roster.begin(), session.roster.end(),
            [&](const engine::ParticipantView& p) { return p.card_contact && awaits_binding(p); }))
      reload_contacts();
  } else if (auto* chat = std::get_if<engine::ev::Chat>(&event)) {
    const auto* e = dynamic_cast<const engine::ChatEvent*>(chat->event.get());
    if (!e) return;
    if (std::holds_alternative<engine::ChatEvent::SendRefused>(e->value)) {
      book_.oldest_text_failed(number);
      save_history_of_session_entry(number);
      return;
    }
    const auto& rows = std::get<engine::ChatEvent::State>(e->value).view.rows;
    std::set<proto::Uuid> batch;
    // A state event can repeat rows of the one before. With a and b in the previous batch and b
    // and c now, only c is handled. An id occurring twice in the same batch is handled once.
    for (const auto& row : rows) {
      const bool repeated =
          s->second.previous_batch.contains(row.id) || !batch.insert(row.id).second;
      // Needed for rows found in the previous batch: the test above then stops before its own
      // insert, and the id would be missing from the batch kept for next time.
      batch.insert(row.id);
      if (repeated) continue;
      s->second.last_activity = deps_.clock->now();
      if (!row.sender) {
        // An own item confirms the oldest text handed to this session.
        if (!s->second.handed.empty()) {
          // Key and id are copied before text_sent runs, so they stay usable if that call takes
          // the front entry out of handed.
          const auto [key, id] = s->second.handed.front();
          book_.text_sent(number, id);
          save_history(key);
        }
        continue;
      }
      take_inbound(req::InboundText{number, *row.sender, row.name, row.id, row.text});
      // Taking in a text can change the session map, so the iterator is fetched again before the
      // next row or the batch below uses it.
      s = book_.sessions.find(number);
      if (s == book_.sessions.end()) return;
    }
    s->second.previous_batch = std::move(batch);
  } else if (auto* files = std::get_if<engine::ev::Files>(&event)) {
    if (const auto* e = dynamic_cast<const engine::FilesEvent*>(files->event.get()))
      on_files_event(number, *e);
  } else {
    return;
  }
  book_.take_partner_cards(number);
}

// Files a received text under its sender's conversation. The request is copied into the callback,
// because a history load may delay it beyond this call.
void ContactChats::inbound_text(const req::InboundText& r) {
  auto s = book_.sessions.find(r.session);
  if (s == book_.sessions.end()) return;
  s->second.last_activity = deps_.clock->now();
  conversation_for_participant(
      r.session, r.sender, r.sender_name, [this, r](const std::string& key) {
        // at() finds the conversation, as conversation_for_participant creates a missing one just
        // before it calls back.
        auto& c = book_.conversations.at(key);
        push_conversation_entry(c, Entry{r.id, ChatEntryDir::In, r.text, std::nullopt,
                                         deps_.unix_millis(), ChatEntryState::Received});
        book_.note_inbound_message(key, r.id, r.text, deps_.clock->now());
        save_history(key);
      });
}

// Finds the conversation a participant's text belongs to, creating it if needed, and passes its
// key to then. If the session is gone, then is not called.
void ContactChats::conversation_for_participant(std::uint64_t session, const std::string& sender,
                                                const std::string& sender_name,
                                                std::function<void(const std::string&)> then) {
  auto s = book_.sessions.find(session);
  if (s == book_.sessions.end()) return;
  const engine::ParticipantView* view = nullptr;
  for (const auto& p : s->second.roster)
    if (p.id == sender) view = &p;
  // A sender in the roster gets the key that fits its view and the known contacts. One who is not
  // there is known by name alone and falls back to the door key.
  std::string key =
      view ? participant_conversation_key(book_.contacts, s->second.contact_key, *view).key
           : door_conversation_key(sender_name);
  // A failed load of a contact's history keeps the contact key: the text
  // waits in memory under it, unverified and never saved over the file.
  auto found = [this, key, then](std::optional<std::string>) {
    auto c = book_.conversations.find(key);
    if (c == book_.conversations.end()) {
      Conversation made;
      // The name of a new conversation is the key without its five-byte prefix, so "door:Ann"
      // gives "Ann"; a contact key serves as the name itself.
      made.name = key.rfind("door:", 0) == 0 ? key.substr(5) : key;
      made.unverified = true;
      made.history_untouched = true;
      book_.conversations.emplace(key, std::move(made));
    }
    then(key);
  };
  if (is_contact_key(key))
    with_history(key, std::move(found));
  else
    found(std::nullopt);
}

}  // namespace qev::app::contact_chat
