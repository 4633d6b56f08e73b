// The contact exchange inside a call.
#include "qev/app/contacts/contact_exchange.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/commands/form_args.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/log/log.hpp"

namespace qev::app::contacts {

using calls::CallState;
using calls::DoorLinkRequest;
using calls::PeerContact;
using tavro::support::Err;

namespace {

// Lets call participants share, request, answer and save contacts. contact_action checks the
// participant under the Calls lock and then acts; after waiting without the lock it compares the
// generation and the participant again before it sends. Open requests sit in `outgoing` and
// `incoming` with a deadline, and a timer clears an own request left unanswered. Adding plans up
// to two of the other steps and runs them through contact_action. Saving writes on the blocking
// pool, then renews the snapshot's contacts. Peer ids are exactly 32 lower-case hex digits; upper
// case is refused.
bool valid_peer_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The participant's roster name, or why not: `stale` when the page's call is
// not the running one (or a share holds the pill back).
struct Gate {
  // When set, `error` and `name` are empty; callers test this first.
  bool stale = false;
  std::optional<std::string> error;
  // Filled only when the check passed.
  std::string name;
};

// Needs the Calls lock, since it reads the call state. After a pass, `c.engine` is set and `peers`
// has an entry for the participant, and the callers build on that while they hold the lock. The
// roster is asked before the channel, so someone who has left is reported as not connected, not as
// a channel that is not ready.
Gate check_contact_peer(const state::AppSnapshot& s, const CallState& c, std::string_view expected,
                        std::string_view peer) {
  if (s.join.state != forms::JoinState::InCall || s.me.id != expected || !c.engine ||
      s.share.surface_policy.popover != forms::PopoverPolicy::Allowed ||
      s.share.surface_policy.pill != forms::PillSurface::Full)
    return Gate{true, std::nullopt, {}};
  auto r = std::find_if(s.roster.begin(), s.roster.end(), [&](const auto& p) {
    return p.id == peer && p.state == forms::ParticipantState::Connected;
  });
  if (r == s.roster.end()) return Gate{false, std::string(kPeerNotConnected), {}};
  if (!c.contacts.peers.contains(std::string(peer)))
    return Gate{false, std::string(kChannelNotReady), {}};
  return Gate{false, std::nullopt, r->name};
}

// The deadline itself no longer counts as open: with 120 s of life, a request made at second 0 is
// open at 119 and closed at 120. contact_action uses the same edge when it answers.
bool open_request(const std::map<std::string, DoorLinkRequest>& requests, const std::string& peer,
                  engine::MonotonicInstant now) {
  auto it = requests.find(peer);
  return it != requests.end() && it->second.deadline > now;
}

// An update that did not find its participant is dropped without emitting anything.
void emit_found(surface::App& app, const calls::FoundUpdate& update) {
  if (update.found) app.events().emit_snapshot(update.snapshot);
}

// The flags a participant shows once no own request to it is open.
void settle_offer_flags(surface::App& app, state::AppState& st, std::string_view expected,
                        const std::string& peer, const PeerContact* p) {
  // Known identity, no link, not stored: requestable. Once the link is there: available instead. A
  // stored participant, or a null `p`, gets neither.
  const bool available = p && p->door_link && !p->stored;
  const bool requestable = p && p->identity && !p->door_link && !p->stored;
  emit_found(app,
             calls::set_contact_flags_update(st, expected, peer, available, requestable, false));
}

// Waits for the deadline of one particular request. The generation pins the call and the copied
// request pins the entry, because both may have changed by the time the timer wakes.
void spawn_request_expiry(std::shared_ptr<calls::Calls> calls, surface::App& app,
                          std::shared_ptr<state::AppState> st, std::string expected,
                          std::string peer, std::uint64_t generation, DoorLinkRequest request) {
  boost::asio::co_spawn(
      calls->runtime(),
      [calls, &app, st, expected = std::move(expected), peer = std::move(peer), generation,
       request]() -> boost::asio::awaitable<void> {
        co_await engine::sleep_until(calls->clock(), request.deadline);
        auto guard = co_await calls->lock();
        CallState& c = calls->state();
        auto it = c.contacts.outgoing.find(peer);
        // If request 3 ran out and request 4 took its place, the timer of 3 finds 4 here and must
        // leave it alone. An entry already gone, or another call, ends the timer as well.
        if (c.generation != generation || it == c.contacts.outgoing.end() ||
            !(it->second == request))
          co_return;
        // Removed before the flags are settled, because those describe a participant with no open
        // request.
        c.contacts.outgoing.erase(it);
        auto p = c.contacts.peers.find(peer);
        settle_offer_flags(app, *st, expected, peer,
                           p == c.contacts.peers.end() ? nullptr : &p->second);
      },
      boost::asio::detached);
}

// Holds what the blocking step needs as copies or shared owners, taken while the Calls lock was
// held or just after. `app` is a plain pointer and has to outlive the job.
struct SaveJob {
  std::shared_ptr<calls::Calls> calls;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<secret_store::Secrets> secrets;
  std::shared_ptr<secret_store::ExclusiveGuard> claim;
  surface::App* app;
  std::string expected, peer, name;
  std::uint64_t generation;
  // The participant's card as it was when the action began; saving goes ahead only if the current
  // card still equals it.
  PeerContact seen;
  std::pair<std::string, std::string> link;  // identity and room code
};

// On the blocking pool: the card must still be the one the action saw; the
// Calls lock is not held while the store is written (store before Calls).
Outcome save_agreed_contact(SaveJob job) {
  auto release = std::move(job.claim);  // the claim ends with this step
  {
    auto guard = job.calls->lock_blocking();
    CallState& c = job.calls->state();
    if (c.generation != job.generation) return Err(std::string(kCardStale));
    auto gate = check_contact_peer(job.st->snapshot(), c, job.expected, job.peer);
    if (gate.stale) return Err(std::string(kCardStale));
    if (gate.error) return Err(*gate.error);
    // The whole card is compared, so a link that changed since the action began is not saved under
    // the old one.
    auto it = c.contacts.peers.find(job.peer);
    if (it == c.contacts.peers.end() || !(it->second == job.seen))
      return Err(std::string(kCardStale));
  }
  // The seed is used only if the card's link and identity both belong to what is being saved. A
  // seed that does not parse is left out and the contact is saved without it.
  const bool seed_matches = job.seen.door_link == job.link && job.seen.identity == job.link.first;
  std::optional<core::OvidraIdentity> seed;
  if (seed_matches && job.seen.ovidra_seed)
    if (auto parsed = core::OvidraIdentity::parse(*job.seen.ovidra_seed)) seed = *parsed;
  // Both texts are parsed before the store is touched, so a bad one leaves the list as it was.
  auto code = core::InviteCode::parse(job.link.second);
  auto identity = core::PublicKeyHandle::parse(job.link.first);
  if (!code || !identity) return Err(std::string(kContactNotSaved));
  auto list = ContactsRecord(*job.secrets).remember(job.name, *code, *identity, seed);
  if (!list) return Err(std::string(secret_store::text(list.error())));
  // The contact is looked up by identity in the returned list, because the engine is told the name
  // found there and not `job.name`.
  auto saved = std::find_if(list->begin(), list->end(),
                            [&](const Contact& c) { return c.identity == *identity; });
  if (saved == list->end()) return Err(std::string(kContactNotConfirmed));
  {
    auto guard = job.calls->lock_blocking();
    CallState& c = job.calls->state();
    // The contact is already stored by now. If the call ended meanwhile, only this message is left
    // out; the snapshot is still updated below.
    if (c.generation == job.generation && c.engine)
      c.engine->send(engine::cmd::RememberContact{job.link.first, saved->name});
  }
  const auto unread = contact_chat::contact_chat_unread_counts(*job.app);
  job.app->events().emit_snapshot(job.st->update([&](state::AppSnapshot& s) {
    update_contacts_snapshot(s.contacts, contact_items(list.value(), unread));
  }));
  return {};
}

}  // namespace

// The match is exact, including case; an unknown name gives nullopt.
std::optional<ContactAction> parse_contact_action(std::string_view text) {
  static constexpr std::pair<std::string_view, ContactAction> kNames[] = {
      {"share", ContactAction::Share},
      {"save", ContactAction::Save},
      {"respond", ContactAction::Respond},
      {"request", ContactAction::Request},
      {"add", ContactAction::Add}};
  for (const auto& [name, action] : kNames)
    if (name == text) return action;
  return std::nullopt;
}

// Works out at most two steps from what is known, without side effects. With the own identity on:
// no card yet gives just Share; identity known but no link gives Share, then Request; a link and
// an identity on a participant not yet stored give Share, then Save. With it off, the first step
// falls away and the second stays.
AddPlan plan_contact_add(bool own_identity_enabled, bool incoming_open, const PeerContact* peer,
                         bool outgoing_open) {
  AddPlan plan;
  // Nothing is shared with a participant without an identity, or with one already stored.
  if (own_identity_enabled) {
    // An open request is answered instead of sharing unasked, so the two never both run. This
    // holds for a stored participant too.
    if (incoming_open)
      plan.first = ContactAction::Respond;
    else if (!peer || (peer->identity && !peer->stored))
      plan.first = ContactAction::Share;
  }
  if (!peer) return plan;
  // With the link in hand there is nothing left to request, so saving is the only second step
  // considered.
  if (peer->door_link) {
    if (peer->identity) plan.second = ContactAction::Save;
  } else if (peer->identity && !peer->stored && !outgoing_open) {
    plan.second = ContactAction::Request;
  }
  return plan;
}

// Runs one action for a participant. A stale page or call ends as success without effect, while a
// participant who cannot be reached is an error the page shows. The strings are taken by value
// because the coroutine uses them after its waits.
boost::asio::awaitable<Outcome> contact_action(surface::App& app, std::string expected,
                                               std::string peer, ContactAction action) {
  if (!valid_peer_id(peer)) co_return Err(std::string(kPeerIdInvalid));
  auto got = calls::Calls::get(app);
  if (!got) co_return Err(got.error());
  auto calls = std::move(got).value();
  auto st = app.managed().get<state::AppState>();
  if (!st) co_return Outcome{};

  auto guard = co_await calls->lock();
  CallState& c = calls->state();
  // Kept as a plain number, because `c` refers to the live state and may belong to another call
  // after a wait.
  const std::uint64_t generation = c.generation;
  auto gate = check_contact_peer(st->snapshot(), c, expected, peer);
  if (gate.stale) co_return Outcome{};
  if (gate.error) co_return Err(*gate.error);
  // After every wait: the same call and the participant still there.
  auto recheck = [&]() -> std::optional<Outcome> {
    if (c.generation != generation) return Outcome{};
    auto again = check_contact_peer(st->snapshot(), c, expected, peer);
    if (again.stale) return Outcome{};
    if (again.error) return Outcome(Err(*again.error));
    return std::nullopt;
  };
  // Expects the lock to be held and gives it up before the snapshot is emitted.
  auto expired = [&]() -> Outcome {
    c.contacts.incoming.erase(peer);
    guard.unlock();
    emit_found(app, calls::set_door_challenge_pending_update(*st, expected, peer, false));
    return Err(std::string(kRequestExpired));
  };

  switch (action) {
    case ContactAction::Share: {
      if (!st->snapshot().identity.enabled) co_return Err(std::string(kOwnIdentityOff));
      // Opening the personal door may wait, so the lock is released for it. The code is not sent
      // until the check after relocking has passed.
      guard.unlock();
      auto code = co_await calls::open_personal_door(app);
      if (!code) co_return Err(code.error());
      guard = co_await calls->lock();
      if (auto out = recheck()) co_return std::move(*out);
      c.engine->send(engine::cmd::ShareContact{peer, code->str()});
      co_return Outcome{};
    }
    case ContactAction::Request: {
      if (st->snapshot().signaling.state != forms::SignalingState::Connected) co_return Outcome{};
      auto it = c.contacts.peers.find(peer);
      if (it == c.contacts.peers.end()) co_return Err(std::string(kChannelNotReady));
      const PeerContact& p = it->second;
      if (!p.identity || p.door_link || p.stored) co_return Err(std::string(kNotRequestable));
      const auto now = calls->clock().now();
      if (open_request(c.contacts.outgoing, peer, now)) co_return Outcome{};  // still open
      // An entry that ran out may still be here if its timer has not got the lock yet. That timer
      // later finds a different request and leaves it.
      c.contacts.outgoing.erase(peer);
      // The counter must not wrap, or a number could name two requests.
      if (c.contacts.request_counter == std::numeric_limits<std::uint64_t>::max())
        co_return Err(std::string(kRequestsExhausted));
      // The counter is raised first: at 4, this request becomes number 5. The number travels with
      // the message.
      const DoorLinkRequest request{++c.contacts.request_counter, now + kDoorRequestLife};
      c.contacts.outgoing[peer] = request;
      auto flagged = calls::set_contact_flags_update(*st, expected, peer, false, false, true);
      // A participant the snapshot does not know gets no request: the entry is taken back and
      // nothing is sent. The number stays used.
      if (!flagged.found) {
        c.contacts.outgoing.erase(peer);
        co_return Outcome{};
      }
      app.events().emit_snapshot(flagged.snapshot);
      c.engine->send(engine::cmd::RequestDoorOffer{peer, request.request});
      guard.unlock();
      spawn_request_expiry(calls, app, st, expected, peer, generation, request);
      co_return Outcome{};
    }
    case ContactAction::Respond: {
      auto s = st->snapshot();
      if (!s.identity.enabled) co_return Err(std::string(kOwnIdentityOff));
      if (s.signaling.state != forms::SignalingState::Connected) co_return Outcome{};
      auto it = c.contacts.incoming.find(peer);
      if (it == c.contacts.incoming.end()) co_return Outcome{};
      // A copy, because the entry may be replaced while the door is being opened.
      const DoorLinkRequest seen = it->second;
      if (seen.deadline <= calls->clock().now()) co_return expired();
      guard.unlock();
      auto code = co_await calls::open_personal_door(app);
      if (!code) co_return Err(code.error());
      guard = co_await calls->lock();
      if (auto out = recheck()) co_return std::move(*out);
      s = st->snapshot();
      it = c.contacts.incoming.find(peer);
      // The answer must fit the very request that was seen. It is also dropped if the identity was
      // switched off or signaling was lost during the wait.
      if (it == c.contacts.incoming.end() || !(it->second == seen) || !s.identity.enabled ||
          s.signaling.state != forms::SignalingState::Connected)
        co_return Outcome{};
      // Checked a second time, since the deadline can pass while the door opens.
      if (seen.deadline <= calls->clock().now()) co_return expired();
      c.contacts.incoming.erase(it);
      // Moved from `incoming` to `answered` under the same lock as the send, keyed by participant
      // and number, so a later request from the same participant has a key of its own.
      c.contacts.answered[{peer, seen.request}] = seen.deadline;
      c.engine->send(engine::cmd::RespondDoorChallenge{peer, code->str(), seen.request});
      emit_found(app, calls::set_door_challenge_pending_update(*st, expected, peer, false));
      co_return Outcome{};
    }
    case ContactAction::Save: {
      auto it = c.contacts.peers.find(peer);
      if (it == c.contacts.peers.end()) co_return Err(std::string(kChannelNotReady));
      if (!it->second.door_link) co_return Err(std::string(kNoVerifiedLink));
      // The card and link are copied under the lock; the blocking step compares against them
      // later.
      SaveJob job{calls,
                  st,
                  nullptr,
                  nullptr,
                  &app,
                  expected,
                  peer,
                  gate.name,
                  generation,
                  it->second,
                  *it->second.door_link};
      guard.unlock();
      job.secrets = app.managed().get<secret_store::Secrets>();
      if (!job.secrets) co_return Err(std::string(kSecretsNotReady));
      // The claim on the store is taken before the blocking step and travels with the job, so a
      // refusal ends the action before anything is written.
      auto claim = job.secrets->begin_exclusive();
      if (!claim) co_return Err(std::string(secret_store::text(claim.error())));
      job.claim = std::make_shared<secret_store::ExclusiveGuard>(std::move(claim).value());
      auto done = co_await calls::run_blocking(
          [job = std::move(job)]() mutable { return save_agreed_contact(std::move(job)); });
      // This is a failure of the blocking step itself; the outcome of the save is returned below.
      if (!done) co_return Err(std::string(kContactNotSaved));
      co_return std::move(*done);
    }
    case ContactAction::Add: {
      const auto now = calls->clock().now();
      const bool requested = open_request(c.contacts.outgoing, peer, now);
      auto it = c.contacts.peers.find(peer);
      const PeerContact* p = it == c.contacts.peers.end() ? nullptr : &it->second;
      // Copied out because `p` points into the map and must not be used once the lock is released.
      const bool stored = p && p->stored;
      const auto plan =
          plan_contact_add(st->snapshot().identity.enabled,
                           open_request(c.contacts.incoming, peer, now), p, requested);
      // Marked before the request goes out, so the mark is there even if the link arrives at once.
      if (plan.second == ContactAction::Request) c.contacts.save_on_arrival.insert(peer);
      // The steps below take the lock themselves, so holding it here would leave them waiting for
      // their own caller.
      guard.unlock();
      if (plan.first) {
        auto first = co_await contact_action(app, expected, peer, *plan.first);
        // A failed first step ends the action; the second is not tried.
        if (!first) co_return first;
      }
      if (plan.second) co_return co_await contact_action(app, expected, peer, *plan.second);
      // A stored participant is a contact already: nothing is missing.
      if (plan.first || requested || stored) co_return Outcome{};
      // Reached, for example, when the participant has no identity and the own one is off: neither
      // step applies.
      co_return Err(gate.name + std::string(kNoIdentitySuffix));
    }
  }
  co_return Outcome{};
}

// Saves without a page waiting for the answer, so a failure is only logged. A stale call counts as
// success and logs nothing.
void spawn_contact_save(surface::App& app, std::string expected, std::string peer) {
  boost::asio::co_spawn(
      app.runtime().executor(),
      [&app, expected = std::move(expected),
       peer = std::move(peer)]() -> boost::asio::awaitable<void> {
        auto saved = co_await contact_action(app, expected, peer, ContactAction::Save);
        if (!saved) {
          QEV_WARN(kContactsLogTarget).msg("an agreed contact could not be saved");
        }
      },
      boost::asio::detached);
}

void bind_contact_exchange_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("share_contact", [&app](commands::Call call) {
    auto expected = commands::arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    auto peer = commands::arg<std::string>(call, "peer");
    if (!peer) return call.reply.fail(peer.error());
    auto read = commands::form_arg<forms::ContactAction>(call, "action");
    if (!read) return call.reply.fail(read.error());
    // The form value is mapped by name to the local action, so a variant missing from that table
    // is refused here as unknown.
    const auto action = parse_contact_action(forms::name_of(read.value()));
    if (!action)
      return call.reply.fail(commands::arg_error(call.name, "action", "unknown variant"));
    calls::run_command(app, std::move(call),
                       [&app, e = std::move(expected).value(), p = std::move(peer).value(),
                        a = *action] { return contact_action(app, e, p, a); });
  });
}

}  // namespace qev::app::contacts
