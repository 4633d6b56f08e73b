// Files in contact chats: offers of picked and queued files through the
// session that carries a conversation, answers to transfers, and what the
// sessions report about their transfers (file entries, transfer states, the
// finished inbound files and the offers that failed).
#include <algorithm>

#include "qev/app/contact_chat/keys.hpp"
#include "qev/app/contact_chat/service.hpp"
#include "qev/log/log.hpp"

#include "blocking_step.hpp"

namespace qev::app::contact_chat {

namespace {

using tavro::support::err;

constexpr std::string_view kFilesLogTarget = "qev::contact_chat";

// The result refers into the command itself, so it is valid only as long as the command is left in
// place. Commands of another kind get a shared static id.
const proto::Uuid& transfer_of(const engine::FilesRequest::Value& command) {
  static const proto::Uuid none{};
  if (const auto* a = std::get_if<engine::files_cmd::Accept>(&command)) return a->tid;
  if (const auto* d = std::get_if<engine::files_cmd::Decline>(&command)) return d->tid;
  if (const auto* c = std::get_if<engine::files_cmd::Cancel>(&command)) return c->tid;
  return none;
}

}  // namespace

// The first record of an id wins; a repeat changes neither the map nor the order. Both containers
// have to hold the same ids, because eviction finds the oldest map entry through the order.
void Conversations::index_transfer(const proto::Uuid& tid, ContactTransfer file) {
  if (!transfer_index.emplace(tid, std::move(file)).second) return;
  transfer_order.push_back(tid);
  // With a limit of 3 and a, b, c recorded, adding d removes a from both containers.
  while (transfer_order.size() > kMaxTransferIndex) {
    transfer_index.erase(transfer_order.front());
    transfer_order.pop_front();
  }
}

void Conversations::forget_transfers_of(const std::string& key) {
  // The map has to be cleaned first, since the second pass keeps just those ids the map still
  // contains.
  std::erase_if(transfer_index, [&](const auto& t) { return t.second.key == key; });
  std::erase_if(transfer_order,
                [&](const proto::Uuid& tid) { return !transfer_index.contains(tid); });
}

void ContactChats::offer_files(req::OfferFiles r) {
  if (auto valid = validate_conversation_key(r.key); !valid)
    return r.reply.send(err(valid.error()));
  const std::string key = canonical_key(r.key);
  auto number = book_.session_for_key(key);
  // The conversation must still be carried by the very session the request names. If another one
  // carries it by now, nothing is offered and the caller gets an error.
  if (!number || *number != r.session) return r.reply.send(err(std::string(kConnectionLost)));
  ChatSession& s = book_.sessions.at(*number);
  for (auto& offer : r.offers) {
    // One key is queued per offer, before the session gets it. Engine reports do not name the
    // conversation, so record_transfers and failed_offer match them by taking the oldest key; a
    // missing or extra key would shift later matches.
    s.offered.push_back(key);
    s.port->files(std::move(offer));
  }
  s.last_activity = deps_.clock->now();
  r.reply.send({});
}

// Finds the session by the transfer id, so the caller need not know the session. True means the
// command was handed over, not that the engine has carried it out; false means that no session has
// recorded the id.
void ContactChats::transfer_command(req::TransferCommand r) {
  const proto::Uuid& tid = transfer_of(r.command);
  for (auto& [number, s] : book_.sessions) {
    if (!s.transfers.contains(tid)) continue;
    // tid refers into r.command and must not be read after this move.
    s.port->files(std::move(r.command));
    s.last_activity = deps_.clock->now();
    return r.reply.send(true);
  }
  r.reply.send(false);
}

void ContactChats::on_files_event(std::uint64_t number, const engine::FilesEvent& event) {
  if (const auto* list = std::get_if<engine::FilesEvent::Transfers>(&event.value))
    return record_transfers(number, list->list);
  // "busy" and "cannot-offer" refuse the oldest offer handed to the session;
  // "unavailable" is about an inbound offer, and a waiting offer needs nothing.
  if (const auto* notice = std::get_if<engine::FilesEvent::Notice>(&event.value))
    if (notice->text == "busy" || notice->text == "cannot-offer") failed_offer(number);
}

// Takes the session's whole transfer list each time. A transfer seen for the first time is tied to
// a conversation and gets its entry there; known ones only have their state updated. This is why
// files_step can pass the same list again without adding files twice.
void ContactChats::record_transfers(std::uint64_t number,
                                    const std::vector<engine::TransferView>& list) {
  // Conversations with new outgoing entries are saved once after the loop, however many files were
  // added.
  std::set<std::string> touched;
  const auto now = deps_.clock->now();
  bool holding = false;
  // Kept so that files_step can replay the list when a hold ends without a new report from the
  // engine.
  if (auto s = book_.sessions.find(number); s != book_.sessions.end())
    s->second.last_transfers = list;
  for (const auto& v : list) {
    // Looked up afresh for each transfer, so a session removed during the walk ends it instead of
    // leaving a stale reference.
    auto s = book_.sessions.find(number);
    if (s == book_.sessions.end()) return;
    ChatSession& session = s->second;
    auto known = session.transfers.find(v.tid);
    if (known == session.transfers.end() && v.incoming) {
      auto sender = std::find_if(session.roster.begin(), session.roster.end(),
                                 [&](const auto& p) { return p.id == v.sender; });
      if (sender == session.roster.end()) continue;  // listed again once the roster shows it
      // Like a text, a file waits a while for its sender's identity binding.
      if (awaits_binding(*sender)) {
        // The session has one deadline, set by the first file that waits. With a wait of 10, a
        // file held at 100 sets 110, and another first seen at 105 also goes on at 110. After that
        // files are recorded even if the binding is still missing.
        if (!session.files_hold) session.files_hold = now + kBindingWait;
        if (now < *session.files_hold) {
          holding = true;
          continue;
        }
      }
      if (session.inbound_offers >= kMaxSessionInboundOffers) {
        // Not recorded; an offer still open is declined, once. The engine
        // lists no more transfers than the declines remembered.
        auto& declined = session.declined;
        if (v.state.open() &&
            std::find(declined.begin(), declined.end(), v.tid) == declined.end()) {
          session.port->files(engine::files_cmd::Decline{v.tid});
          // Remembering the id keeps the next list from declining the same offer again while it
          // still shows as open.
          declined.push_back(v.tid);
          if (declined.size() > files::kMaxKeptTransfers) declined.pop_front();
        }
        continue;
      }
      ++session.inbound_offers;
      // Recorded before the conversation is found, so a later list does not
      // add the file twice while a history is read.
      session.transfers.emplace(v.tid, std::string());
      FileRef file{display_file_name(v.name, v.tid), v.size};
      // The callback may run later, once a history has been read. It therefore captures ids and
      // the file by value and looks the session up again, while the entry is added even if the
      // session has gone.
      conversation_for_participant(
          number, v.sender, {}, [this, number, tid = v.tid, file](const std::string& key) {
            if (auto s = book_.sessions.find(number); s != book_.sessions.end())
              s->second.transfers[tid] = key;
            auto& c = book_.conversations.at(key);
            // The entry takes the transfer id as its own id, which ties it to the transfer state
            // kept under the same id.
            push_conversation_entry(c, Entry{tid, ChatEntryDir::In, std::nullopt, file,
                                             deps_.unix_millis(), ChatEntryState::Received});
            book_.note_inbound_message(key, tid, std::nullopt, deps_.clock->now());
            save_history(key);
          });
      // The key found here may still be empty if the callback has not run yet; the state is then
      // picked up from a later list.
      known = session.transfers.find(v.tid);
    } else if (known == session.transfers.end()) {
      // The session's report of the oldest offer handed to it.
      if (session.offered.empty()) continue;
      const std::string key = session.offered.front();
      session.offered.pop_front();
      if (!session.offered_queued.empty() && session.offered_queued.front().first == key) {
        // A file from the conversation's queue is marked as offered and remembered under its
        // transfer id, so that offer_ended can settle it when the transfer is over.
        std::pair<std::string, std::string> file{key, session.offered_queued.front().second};
        book_.offered_files.insert(file);
        session.open_queued.emplace(v.tid, std::move(file));
        session.offered_queued.pop_front();
      }
      known = session.transfers.emplace(v.tid, key).first;
      if (auto c = book_.conversations.find(key); c != book_.conversations.end()) {
        // The outgoing entry appears only now, when the session lists the transfer. An offer
        // refused before that leaves no entry.
        push_conversation_entry(c->second, Entry{v.tid, ChatEntryDir::Out, std::nullopt,
                                                 FileRef{display_file_name(v.name, v.tid), v.size},
                                                 deps_.unix_millis(), ChatEntryState::Sent});
        touched.insert(key);
      }
    }
    // offer_ended removes the id from open_queued, so later lists with the same final state do not
    // settle the file again.
    if (!v.incoming && v.state.final() && session.open_queued.contains(v.tid))
      offer_ended(session, v.tid, v.state.kind == files::StateKind::Done);
    const std::string key = known->second;
    // Only the stored name is known to be inside the receive folder; one
    // without it is not finished yet.
    if (v.incoming && v.state.kind == files::StateKind::Done && v.saved_as && session.files &&
        !key.empty())
      book_.index_transfer(v.tid, ContactTransfer{key, display_file_name(v.name, v.tid), v.size,
                                                  *v.saved_as, session.files->folder});
    auto c = book_.conversations.find(key);
    // An empty key means that the conversation is still being looked up.
    if (key.empty() || c == book_.conversations.end()) continue;
    auto [state, added] = c->second.transfer_states.try_emplace(v.tid, v.state);
    // Activity counts only when a state is new or differs, so repeated identical lists do not make
    // an idle session look active.
    if (added || state->second != v.state) {
      state->second = v.state;
      session.last_activity = now;
    }
  }
  // With nothing held any more the deadline is cleared, so a later unbound sender gets a full wait
  // of its own.
  if (auto s = book_.sessions.find(number); s != book_.sessions.end() && !holding)
    s->second.files_hold.reset();
  for (const auto& key : touched) save_history(key);
}

// Takes the oldest offer off the list, as record_transfers does for a reported one. A file that
// came from the queue goes back to the end of it and is tried again after kQueueRetry; for a
// picked file only the key is dropped.
void ContactChats::failed_offer(std::uint64_t number) {
  auto s = book_.sessions.find(number);
  if (s == book_.sessions.end() || s->second.offered.empty()) return;
  ChatSession& session = s->second;
  const std::string key = session.offered.front();
  session.offered.pop_front();
  if (session.offered_queued.empty() || session.offered_queued.front().first != key) return;
  fs::path path = std::move(session.offered_queued.front().second);
  session.offered_queued.pop_front();
  if (auto c = book_.conversations.find(key); c != book_.conversations.end()) {
    c->second.file_queue.push_back(std::move(path));
    c->second.queue_wait = deps_.clock->now() + kQueueRetry;
  }
}

void ContactChats::offer_ended(ChatSession& session, const proto::Uuid& tid, bool arrived) {
  auto open = session.open_queued.find(tid);
  if (open == session.open_queued.end()) return;
  // A file that arrived stays in offered_files and also enters sent_files. Any other end takes it
  // out of offered_files.
  if (arrived)
    book_.sent_files.insert(open->second);
  else
    book_.offered_files.erase(open->second);
  session.open_queued.erase(open);
}

// Releases held inbound files and starts preparing queued ones. Returns the earliest time at which
// a hold or a retry runs out, or nothing if no such time is pending.
std::optional<Instant> ContactChats::files_step() {
  const Instant now = deps_.clock->now();
  std::optional<Instant> next;
  // Held offers go on once their senders are bound or the wait is over.
  std::vector<std::uint64_t> release;
  for (const auto& [number, s] : book_.sessions) {
    if (!s.files_hold) continue;
    // A hold lasts only while its deadline is ahead and some unrecorded inbound file has a sender
    // who is in the roster but not bound. As soon as the last such sender is bound, the files go
    // on before the deadline.
    const bool waiting =
        *s.files_hold > now &&
        std::any_of(s.last_transfers.begin(), s.last_transfers.end(),
                    [&](const engine::TransferView& v) {
                      if (!v.incoming || s.transfers.contains(v.tid)) return false;
                      auto p = std::find_if(s.roster.begin(), s.roster.end(),
                                            [&](const auto& p) { return p.id == v.sender; });
                      return p != s.roster.end() && awaits_binding(*p);
                    });
    if (waiting) {
      if (!next || *s.files_hold < *next) next = s.files_hold;
    } else {
      // Numbers are collected first because record_transfers changes session data, which should
      // not happen during the walk over the sessions.
      release.push_back(number);
    }
  }
  for (auto number : release) {
    // Copied because record_transfers writes last_transfers while it works on the list it was
    // given.
    auto list = book_.sessions.at(number).last_transfers;
    book_.sessions.at(number).files_hold = now;  // past: nothing waits any more
    record_transfers(number, list);
  }
  std::vector<std::string> due;
  for (const auto& [key, c] : book_.conversations) {
    // One preparation runs per conversation at a time. Files added meanwhile stay in file_queue
    // until that run has removed its mark.
    if (c.file_queue.empty() || preparing_.contains(key)) continue;
    if (c.queue_wait && *c.queue_wait > now) {
      if (!next || *c.queue_wait < *next) next = c.queue_wait;
      continue;
    }
    due.push_back(key);
  }
  for (const auto& key : due) {
    auto number = book_.session_for_key(key);
    if (!number) continue;  // waits for a session that carries the conversation
    const auto& files = book_.sessions.at(*number).files;
    // A session without file folders cannot prepare offers, so the files stay queued.
    if (!files) continue;
    auto& queue = book_.conversations.at(key).file_queue;
    std::deque<fs::path> paths(std::make_move_iterator(queue.begin()),
                               std::make_move_iterator(queue.end()));
    // The paths have been moved out, so the emptied elements have to go before anything new is
    // queued.
    queue.clear();
    // The mark is set before the run starts, because prepare_queued removes it when no paths are
    // left.
    preparing_.insert(key);
    prepare_queued(key, *number, *files, std::move(paths));
  }
  return next;
}

// One file after the other, each on the blocking pool.
void ContactChats::prepare_queued(std::string key, std::uint64_t session, SessionFiles files,
                                  std::deque<fs::path> paths) {
  // The end of the run: with the mark gone, files_step may pick up the conversation again.
  if (paths.empty()) {
    preparing_.erase(key);
    return;
  }
  fs::path path = paths.front();
  paths.pop_front();
  using Prepared = tavro::support::Result<engine::files_cmd::Offer, files::FilesError>;
  // The first function works on copies and touches no service state. The second gets the service
  // back and does all changes to sessions and queues.
  blocking<Prepared>(
      [path, files] {
        return engine::prepare_offer_files(path, files.staging, files.per_file_limit);
      },
      [key, session, files, path, paths = std::move(paths)](
          ContactChats& s, std::optional<Prepared> prepared) mutable {
        // A file that cannot be prepared is logged and left out, not queued again, and the run
        // goes on with the next one.
        if (!prepared || !*prepared) {
          QEV_WARN(kFilesLogTarget).msg("a queued file could not be prepared");
          return s.prepare_queued(std::move(key), session, std::move(files), std::move(paths));
        }
        auto it = s.book_.sessions.find(session);
        if (it == s.book_.sessions.end()) {
          // The session ended meanwhile: the files wait for the next one.
          s.preparing_.erase(key);
          if (auto c = s.book_.conversations.find(key); c != s.book_.conversations.end()) {
            auto& queue = c->second.file_queue;
            // The rest goes in first and the current file before it, which restores the order.
            // With a in hand, b and c left and d newly queued, the queue becomes b, c, d and then
            // a, b, c, d.
            queue.insert(queue.begin(), paths.begin(), paths.end());
            queue.insert(queue.begin(), path);
          }
          return;
        }
        // Both lists are filled before the session gets the offer, so its report or refusal finds
        // the matching file at the front.
        it->second.offered.push_back(key);
        it->second.offered_queued.emplace_back(key, path);
        it->second.port->files(std::move(prepared->value()));
        it->second.last_activity = s.deps_.clock->now();
        // The next file starts only after this one was handed over, which keeps offers in queue
        // order.
        s.prepare_queued(std::move(key), session, std::move(files), std::move(paths));
      });
}

}  // namespace qev::app::contact_chat
