/*
 * The personal door is run from here: the link on which visitors knock, the ringing and missed
 * knocks, and the single call-back that may be under way. DoorCore compares the app snapshot with
 * its link and opens, updates or closes it; what the link reports comes in through pump. The
 * results are noted in KnockBook, and publish writes them into the snapshot. Nothing here takes a
 * lock of its own although some steps wait halfway through a change, so the steps must run one
 * after another.
 */
#include "qev/app/calls/door_service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/ids.hpp"

namespace qev::app::calls {

namespace {

using forms::DoorState;
using tavro::support::Err;

// The key that makes two knocks the same person's: the identity it proved,
// else its participant id. The display name is the visitor's own choice and
// says nothing about who knocked.
const std::string& knock_owner(const Knock& k) {
  // Two participants "p1" and "p2" with the same proven identity count as one person; without an
  // identity they are two.
  return k.identity ? *k.identity : k.visitor;
}

}  // namespace

void KnockBook::to_missed(Knock knock) {
  // The older entry of the same person goes first, so the list holds one knock for each person,
  // newest in front, and the size limit drops the oldest.
  std::erase_if(missed, [&](const Knock& m) { return knock_owner(m) == knock_owner(knock); });
  missed.push_front(std::move(knock));
  while (missed.size() > kMissedKnocks) missed.pop_back();
}

void KnockBook::push_knock(Knock knock) {
  // Another person's ringing knock is missed; the ringing visitor's own
  // earlier knock is only replaced.
  if (incoming && knock_owner(*incoming) != knock_owner(knock))
    to_missed(*std::exchange(incoming, std::nullopt));
  // The new knock brings its own id and time: ringing starts over, and the replaced id can no
  // longer be taken.
  incoming = std::move(knock);
}

bool KnockBook::expire_incoming(session::SessionTime now) {
  // This is the same deadline as in ring_deadline, so a timer set from there finds the knock due
  // here.
  if (!incoming || !session::is_due(session::after(incoming->received, kKnockRing), now))
    return false;
  return miss_incoming();
}

bool KnockBook::miss_incoming() {
  if (!incoming) return false;
  to_missed(*std::exchange(incoming, std::nullopt));
  return true;
}

bool KnockBook::take_incoming(std::string_view id) {
  // A late answer to a knock that has since been replaced takes nothing. A knock that is taken
  // does not go to the missed ones.
  if (!incoming || incoming->id != id) return false;
  incoming.reset();
  return true;
}

void KnockBook::clear_missed(std::string_view id) {
  offers.erase(std::string(id));
  if (auto it = unavailable.find(id); it != unavailable.end()) unavailable.erase(it);
  std::erase_if(missed, [&](const Knock& m) { return m.id == id; });
}

// The pointer leads into missed and holds only until that entry is removed.
const Knock* KnockBook::find_missed(std::string_view id) const {
  auto it = std::find_if(missed.begin(), missed.end(), [&](const Knock& m) { return m.id == id; });
  return it == missed.end() ? nullptr : &*it;
}

// Offers, marks and the call-back depend on a missed knock and go when it goes, for instance when
// the same person knocks again under a new id. A dropped call-back is returned because the book
// has no link on which to cancel it.
std::optional<CallbackRequest> KnockBook::prune() {
  std::erase_if(offers, [&](const auto& o) { return !find_missed(o.first); });
  std::erase_if(unavailable, [&](const std::string& id) { return !find_missed(id); });
  if (callback && !find_missed(callback->knock)) return std::exchange(callback, std::nullopt);
  return std::nullopt;
}

std::optional<session::SessionTime> KnockBook::ring_deadline() const {
  if (!incoming) return std::nullopt;
  return session::after(incoming->received, kKnockRing);
}

forms::KnockEntry KnockBook::entry(const Knock& k) const {
  forms::KnockEntry e;
  e.id = k.id;
  e.name = k.name;
  e.colour = k.colour;
  const std::uint64_t ms = k.received / 1'000'000;
  // Compared by subtraction so that the sum cannot wrap; a time too large stays at the maximum.
  // With a base of 10'000 ms, a knock at 1'500'000'000 ns is shown at 11'500.
  e.received_at = ms > std::numeric_limits<std::uint64_t>::max() - base_ms_
                      ? std::numeric_limits<std::uint64_t>::max()
                      : base_ms_ + ms;
  using S = forms::KnockCallbackStatus;
  if (callback && callback->knock == k.id)
    e.callback_status = S::Pending;
  else if (offers.contains(k.id))
    e.callback_status = S::Available;
  else if (unavailable.contains(k.id))
    e.callback_status = S::Unavailable;
  return e;
}

forms::DoorSnapshot KnockBook::section(const state::AppSnapshot& s) const {
  forms::DoorSnapshot d;
  d.enabled = s.door.enabled;
  d.do_not_disturb = s.door.do_not_disturb;
  d.state = status;
  d.error = error;
  // Only the display is held back: the knock stays in the book and can still expire or become
  // missed.
  if (incoming && s.join.state == forms::JoinState::Idle && !s.door.do_not_disturb)
    d.incoming = entry(*incoming);
  for (const auto& k : missed) d.missed.push_back(entry(k));
  return d;
}

bool KnockBook::publish(surface::App& app) const {
  auto state = app.managed().get<state::AppState>();
  if (!state) return false;
  // An unchanged section ends here, without an update of the snapshot or an event.
  if (section(state->snapshot()) == state->snapshot().door) return false;
  // Written from the locked snapshot itself: a call or do-not-disturb that
  // began after the copy above never shows a ringing knock.
  bool changed = false;
  auto next = state->update([&](state::AppSnapshot& s) {
    auto d = section(s);
    changed = d != s.door;
    s.door = std::move(d);
  });
  if (changed) app.events().emit_snapshot(next);
  return changed;
}

DoorInputs door_inputs_from_snapshot(const state::AppSnapshot& s) {
  return DoorInputs{s.settings.signaling.url, s.settings.profile.display_name.value_or("Guest"),
                    s.join.state == forms::JoinState::Idle, s.door.enabled, s.door.do_not_disturb};
}

bool start_view_free(const state::AppSnapshot& s) {
  // Stricter than the free input of the door: the popover policy can also block while no call is
  // on.
  return s.join.state == forms::JoinState::Idle &&
         s.share.surface_policy.popover != forms::PopoverPolicy::AfterPause;
}

tavro::support::Result<void, std::string> door_only_in_start_view(const state::AppSnapshot& s) {
  if (!start_view_free(s)) return Err(std::string(kDoorGate));
  return {};
}

// ---- the door service's steps ----

DoorCore::DoorCore(surface::App& app, DoorDeps deps)
    : app_(app), deps_(std::move(deps)), base_(deps_.clock->now()), book_(deps_.wall_base_ms) {}

session::SessionTime DoorCore::door_now() const {
  return session::session_clock_nanos(base_, deps_.clock->now());
}

engine::MonotonicInstant DoorCore::at(session::SessionTime t) const {
  // The room left on the clock is measured first, because adding a very distant time to base_
  // could overflow. Such a time becomes the clock's maximum.
  const auto room = engine::MonotonicInstant::max() - base_;
  if (std::chrono::nanoseconds(t) >= room) return engine::MonotonicInstant::max();
  return base_ + std::chrono::nanoseconds(t);
}

void DoorCore::publish() {
  // Pruning comes before the section is built, and a call-back that loses its knock is cancelled
  // on the link as well.
  if (auto dropped = book_.prune(); dropped && link_)
    link_->cancel_callback(dropped->visitor, dropped->number);
  book_.publish(app_);
}

void DoorCore::drop_callback_to_unavailable() {
  if (!book_.callback) return;
  // Cancelled while the call-back is still in the book, since its visitor and number are read from
  // there.
  if (link_) link_->cancel_callback(book_.callback->visitor, book_.callback->number);
  book_.unavailable.insert(std::exchange(book_.callback, std::nullopt)->knock);
}

boost::asio::awaitable<bool> DoorCore::close_link() {
  drop_callback_to_unavailable();
  if (!link_) co_return true;
  // A link that does not close in time is kept, so a later step can try again. The call-back has
  // been given up by then in either case.
  if (!co_await link_->close(at(session::after(door_now(), kDoorCloseWait)))) co_return false;
  link_.reset();
  co_return true;
}

boost::asio::awaitable<void> DoorCore::apply_inputs() {
  auto snap = app_.managed().get<state::AppState>();
  if (!snap) co_return;
  const auto in = door_inputs_from_snapshot(snap->snapshot());
  // Placed before the check for a call, so do-not-disturb turns a ringing knock into a missed one
  // even while the link is left alone.
  if (in.do_not_disturb) book_.miss_incoming();
  if (!in.free) co_return;
  if (!in.enabled) {
    const bool closed = co_await close_link();
    // Unlike do-not-disturb, switching the door off drops a ringing knock without a missed entry.
    book_.incoming.reset();
    book_.error = closed ? std::nullopt : std::optional<std::string>(kDoorCloseFailed);
    book_.status = closed ? DoorState::Disabled : DoorState::Offline;
    co_return publish();
  }
  // A new address needs a new link, and the old one must be closed first. A changed name or
  // do-not-disturb is only announced on the open link.
  if (link_ && link_url_ != in.signaling_url && !co_await close_link()) {
    book_.error = std::string(kDoorCloseFailed);
    book_.status = DoorState::Offline;
    co_return publish();
  }
  if (!room_) {
    // A load that failed is not repeated at every sync; retry resets this mark.
    if (load_requested_) co_return publish();
    load_requested_ = true;
    auto loaded = co_await run_blocking(deps_.load_room);
    // The blocking run, the load itself or the room may each come back empty, and all three end in
    // the same error.
    if (loaded && *loaded && loaded->value()) {
      room_ = *loaded->value();
      book_.error.reset();
    } else {
      book_.error = std::string(kDoorRoomMissing);
      book_.status = DoorState::Offline;
      co_return publish();
    }
  }
  if (link_) {
    if (in.display_name != link_name_ || in.do_not_disturb != link_dnd_) {
      if (!link_->announce(in.display_name, in.do_not_disturb)) {
        book_.error = std::string(kDoorUpdateFailed);
        book_.status = DoorState::Offline;
      }
      // Remembered even if the announcement failed, so the next sync does not repeat the same
      // values.
      link_name_ = in.display_name;
      link_dnd_ = in.do_not_disturb;
    }
    co_return publish();
  }
  // An error still standing keeps the door from being reopened at every sync. retry clears it
  // before coming here.
  if (book_.error) co_return publish();
  link_ = deps_.open(in.signaling_url, *room_, in.display_name, in.do_not_disturb);
  if (link_ && wake_) link_->set_wake(wake_);
  if (!link_) {
    book_.error = std::string(kDoorConnectFailed);
    book_.status = DoorState::Offline;
  } else {
    link_url_ = in.signaling_url;
    link_name_ = in.display_name;
    link_dnd_ = in.do_not_disturb;
    // The link only exists so far; further states arrive through on_link_status.
    book_.status = DoorState::Connecting;
  }
  publish();
}

boost::asio::awaitable<void> DoorCore::sync() {
  co_await apply_inputs();
}

// Closes the door for the call of this generation and hands over a lease on its room. The join is
// checked before and after the close, because the user may give it up during the wait; the door is
// then brought back and the caller gets kJoinAborted.
boost::asio::awaitable<PauseReply> DoorCore::pause_for_join(std::string generation) {
  auto snap = app_.managed().get<state::AppState>();
  auto joining = [&] {
    if (!snap) return false;
    auto s = snap->snapshot();
    return s.join.state == forms::JoinState::Joining && s.call_generation == generation;
  };
  if (!joining()) {
    co_await apply_inputs();
    co_return Err(std::string(kJoinAborted));
  }
  std::optional<PendingAdhocRoom> lease;
  // Built before the close, since afterwards link_ no longer tells whether a door was open.
  if (link_ && room_)
    lease = PendingAdhocRoom{
        core::RoomId::from_invite_code(core::kAdHocRoomLabel, room_->str()).str(), link_url_, {}};
  // A knock still ringing when the user starts another call is not lost.
  book_.miss_incoming();
  const bool closed = co_await close_link();
  if (closed && lease) {
    // The lease runs from the finished close, so a slow close does not shorten it.
    lease->deadline = at(session::after(door_now(), kPauseLease));
    lease_ = lease;
  }
  if (!joining()) {
    // After a good close the error is cleared first, or apply_inputs would not open the door
    // again.
    book_.error = closed ? std::nullopt : std::optional<std::string>(kDoorCloseFailed);
    if (!closed) book_.status = DoorState::Offline;
    co_await apply_inputs();
    publish();
    co_return Err(std::string(kJoinAborted));
  }
  if (!closed) {
    book_.error = std::string(kDoorPauseFailed);
    book_.status = DoorState::Offline;
    publish();
    co_return Err(std::string(kDoorPauseFailed));
  }
  book_.error.reset();
  // A door that is switched off stays shown as off during the call.
  if (book_.status != DoorState::Disabled) book_.status = DoorState::Paused;
  publish();
  // lease_ is used and not the local one: with the door already closed, a lease from an earlier
  // pause still counts until its deadline.
  if (lease_ && lease_->deadline > deps_.clock->now())
    co_return std::optional<PendingAdhocRoom>(lease_);
  co_return std::optional<PendingAdhocRoom>();
}

bool DoorCore::take_incoming(std::string_view id) {
  // A knock past its ring time becomes missed first, so it cannot be taken even if its timer has
  // not run yet.
  book_.expire_incoming(door_now());
  bool taken = false;
  if (auto snap = app_.managed().get<state::AppState>()) {
    auto s = snap->snapshot();
    if (start_view_free(s) && !s.door.do_not_disturb) taken = book_.take_incoming(id);
  }
  publish();
  return taken;
}

void DoorCore::clear_missed(std::string_view id) {
  if (book_.callback && book_.callback->knock == id) {
    // The call-back ends without an unavailable mark, because the knock that would carry it is
    // removed too.
    if (link_) link_->cancel_callback(book_.callback->visitor, book_.callback->number);
    book_.callback.reset();
  }
  book_.clear_missed(id);
  publish();
}

tavro::support::Result<void, std::string> DoorCore::request_callback(std::string_view id) {
  book_.expire_incoming(door_now());
  auto fail = [&](std::string_view text) -> tavro::support::Result<void, std::string> {
    // A refusal is published as well, since the expiry above may already have moved a knock.
    publish();
    return Err(std::string(text));
  };
  auto snap = app_.managed().get<state::AppState>();
  const auto in = snap ? door_inputs_from_snapshot(snap->snapshot()) : DoorInputs{};
  book_.prune();
  if (!in.free || !in.enabled || book_.status != DoorState::Listening) return fail(kVisitorGone);
  if (book_.callback) return fail(kCallbackRunning);
  if (book_.offers.contains(std::string(id))) return fail(kCallbackOffered);
  const Knock* knock = book_.find_missed(id);
  if (!knock) return fail(kKnockStale);
  if (!next_number_ || !link_) return fail(kVisitorGone);
  const std::uint64_t number = *next_number_;
  // Each number is used once, even if the link then refuses the request. After the largest one
  // there is no next number, and further requests are refused instead of starting again at 0.
  next_number_ = number == std::numeric_limits<std::uint64_t>::max()
                     ? std::nullopt
                     : std::optional<std::uint64_t>(number + 1);
  if (!link_->request_callback(knock->visitor, number)) return fail(kVisitorGone);
  // The mark of an earlier failed try goes only once the link has accepted the new one.
  if (auto it = book_.unavailable.find(id); it != book_.unavailable.end())
    book_.unavailable.erase(it);
  book_.callback = CallbackRequest{std::string(id), session::after(door_now(), kCallbackWait),
                                   number, knock->visitor};
  publish();
  return {};
}

tavro::support::Result<core::InviteCode, std::string> DoorCore::callback_offer(
    std::string_view id) {
  // Publishing also prunes, so an offer whose knock is gone is removed before the search. A found
  // offer stays in the book.
  publish();
  auto it = book_.offers.find(id);
  if (it == book_.offers.end() || !book_.find_missed(id)) return Err(std::string(kNoCallbackOffer));
  // The code came from the visitor: only a valid invite code is dialled.
  auto code = core::InviteCode::from_link_or_code(it->second);
  if (!code) return Err(join_error_text(static_cast<std::size_t>(code.error().kind)));
  return std::move(code).value();
}

void DoorCore::miss_incoming() {
  book_.miss_incoming();
  publish();
}

boost::asio::awaitable<void> DoorCore::retry() {
  // Closed first so that apply_inputs opens a new link instead of keeping the old one.
  if (!co_await close_link()) {
    book_.error = std::string(kDoorCloseFailed);
    book_.status = DoorState::Offline;
    co_return publish();
  }
  // A finished load (good or failed) may run again; a good one is kept.
  load_requested_ = false;
  book_.error.reset();
  co_await apply_inputs();
}

boost::asio::awaitable<void> DoorCore::shutdown() {
  co_await close_link();
}

void DoorCore::pump() {
  // A link dropped by an outcome (the end) has nothing more to say.
  while (link_) {
    // Polled until nothing is left, so outcomes that arrive during the handling are taken in the
    // same run.
    auto ready = link_->poll();
    if (ready.empty()) return;
    for (auto& o : ready) {
      on_outcome(std::move(o));
      if (!link_) return;
    }
  }
}

void DoorCore::on_outcome(DoorOutcome outcome) {
  // The last branch takes whatever has no branch of its own as the end of the link, so a new kind
  // of outcome needs one before it.
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, door_outcome::Status>)
          on_link_status(o.status);
        else if constexpr (std::is_same_v<T, door_outcome::Visitors>)
          on_visitors(o.visitors);
        else if constexpr (std::is_same_v<T, door_outcome::Offer>)
          on_offer(o.visitor, o.number, std::move(o.code));
        else if constexpr (std::is_same_v<T, door_outcome::Refused>)
          on_refused(o.visitor, o.number);
        else if constexpr (std::is_same_v<T, door_outcome::ChatVisitors>)
          on_chat_visitors(std::move(o.visitors));
        else
          on_link_ended();
      },
      outcome);
}

void DoorCore::on_link_status(DoorState status) {
  book_.status = status;
  // Any status report ends a running call-back, even one that repeats the current status.
  drop_callback_to_unavailable();
  publish();
}

void DoorCore::on_visitors(const std::vector<DoorVisitor>& visitors) {
  auto snap = app_.managed().get<state::AppState>();
  if (!snap) return;
  const auto in = door_inputs_from_snapshot(snap->snapshot());
  if (!in.free || !in.enabled) return;
  // Of several visitors in one report the last one rings, and the different people before it
  // become missed.
  for (const auto& v : visitors)
    book_.push_knock(
        Knock{deps_.make_id(), v.participant, v.identity, v.name, v.colour, door_now()});
  publish();
}

void DoorCore::on_chat_visitors(std::set<std::string> visitors) {
  // Only a free, open door lets a contact chat in.
  auto snap = app_.managed().get<state::AppState>();
  if (!snap) return;
  const auto in = door_inputs_from_snapshot(snap->snapshot());
  if (!in.free || !in.enabled) return;
  if (auto sink = app_.managed().get<DoorVisitorSink>())
    sink->set_door_visitors(std::move(visitors));
}

void DoorCore::on_offer(std::string_view visitor, std::uint64_t number, std::string offer) {
  // An answer to an earlier request is ignored: while number 7 is waiting, one for 6 changes
  // nothing.
  if (!book_.callback || book_.callback->number != number) return;
  const Knock* k = book_.find_missed(book_.callback->knock);
  if (k && k->visitor != visitor) return;  // another visitor's answer
  // The call-back is taken out before publishing, or the knock would still show as pending. k
  // points into missed and stays valid.
  const std::string id = std::exchange(book_.callback, std::nullopt)->knock;
  auto snap = app_.managed().get<state::AppState>();
  const auto in = snap ? door_inputs_from_snapshot(snap->snapshot()) : DoorInputs{};
  if (k && in.free && in.enabled && book_.status == DoorState::Listening) {
    book_.unavailable.erase(id);
    book_.offers[id] = std::move(offer);
  } else if (k) {
    book_.unavailable.insert(id);
  } else {
    book_.unavailable.erase(id);
  }
  publish();
}

void DoorCore::on_refused(std::string_view visitor, std::uint64_t number) {
  if (!book_.callback || book_.callback->number != number) return;
  const Knock* k = book_.find_missed(book_.callback->knock);
  // A refusal is accepted even if the knock is gone; publish then prunes the mark left behind.
  if (k && k->visitor != visitor) return;
  drop_callback_to_unavailable();
  publish();
}

void DoorCore::on_link_ended() {
  // Dropped before the call-back, so no cancel is sent on a link that has ended.
  link_.reset();
  drop_callback_to_unavailable();
  book_.status = DoorState::Offline;
  book_.error = std::string(kDoorLost);
  publish();
}

std::optional<engine::MonotonicInstant> DoorCore::next_deadline() const {
  std::optional<session::SessionTime> t = book_.ring_deadline();
  // The earlier of the two limits counts: ringing until 45 s and a call-back until 30 s give 30 s.
  if (book_.callback) t = t ? std::min(*t, book_.callback->deadline) : book_.callback->deadline;
  if (!t || *t == session::kNever) return std::nullopt;
  return at(*t);
}

void DoorCore::on_deadlines() {
  // One reading of the clock serves both checks, and each thing that is due is handled in the same
  // run.
  const auto now = door_now();
  bool changed = book_.expire_incoming(now);
  if (book_.callback && session::is_due(book_.callback->deadline, now)) {
    drop_callback_to_unavailable();
    changed = true;
  }
  if (changed) publish();
}

}  // namespace qev::app::calls
