// The consent round's transitions. Every handler first lets a due deadline
// end a waiting round (timeout), so a late message never revives it.
#include "qev/engine/recording_round.hpp"

#include <algorithm>
#include <set>

namespace qev::engine {

using session::ConsentDecision;
using session::ConsentState;
using session::kConsentParticipants;
using session::kConsentWait;
using session::kSeenConsentRequests;
using R = RecordingNoticeReason;

namespace {

// These numbers share one scale with ConsentState and RecordingStopReason, to which on_state() and
// wire_phase() cast them, so none can be renumbered alone. The order counts too: up to kEnded a
// round is stopped and the number is the reason, from kRequesting on it is running.
constexpr std::uint8_t kEnded = 2, kIdle = 3, kRequesting = 4, kActive = 5, kPaused = 6;

std::pair<proto::RecordingPhase, std::optional<proto::RecordingStopReason>> wire_phase(
    std::uint8_t p) {
  switch (p) {
    case kIdle:
      return {proto::RecordingPhase::Idle, std::nullopt};
    case kRequesting:
      return {proto::RecordingPhase::Requesting, std::nullopt};
    case kActive:
      return {proto::RecordingPhase::Active, std::nullopt};
    case kPaused:
      return {proto::RecordingPhase::Paused, std::nullopt};
    // The stopped phases, 0 to kEnded, carry their own number as the reason, so kEnded goes out as
    // Stopped with reason 2.
    default:
      return {proto::RecordingPhase::Stopped, static_cast<proto::RecordingStopReason>(p)};
  }
}

std::uint8_t phase_of(const proto::RecordingState& m) {
  switch (m.state) {
    case proto::RecordingPhase::Idle:
      return kIdle;
    case proto::RecordingPhase::Requesting:
      return kRequesting;
    case proto::RecordingPhase::Active:
      return kActive;
    case proto::RecordingPhase::Paused:
      return kPaused;
    case proto::RecordingPhase::Stopped:
      break;
  }
  // Needs a stop reason to be present. on_state() makes sure of that before it calls here.
  return static_cast<std::uint8_t>(*m.stopReason);
}

// The announced phases a follower accepts from where it stands.
bool follows(std::uint8_t current, std::uint8_t m, bool consented) {
  const bool stopped = m <= kEnded;
  switch (current) {
    case kIdle:
      return m == kIdle || stopped;
    case kRequesting:
      // Without this side's own yes, an announced active phase is refused; paused and stopped are
      // still taken.
      return m != kIdle && (m != kActive || consented);
    case kActive:
      return m == kActive || m == kPaused || stopped;
    case kPaused:
      return (m == kActive && consented) || m == kPaused || stopped;
    case 0:
    case kEnded:
      // A stopped round can only move to another stopped phase, which lets a later reason replace
      // the first.
      return stopped;
    default:
      return false;  // a timed-out round stays so
  }
}

}  // namespace

bool RecordingRound::ready(std::string_view id, const ConsentPeers& peers) const {
  auto p = peers.peer(id);
  return p && p->ready;
}

// Tells "not yet" from "never": a peer that is unknown or has sent no hello may still come, while
// one that is gone or whose hello lacks support will not.
bool RecordingRound::may_become_ready(std::string_view id, const ConsentPeers& peers) const {
  auto p = peers.peer(id);
  return !p || (!p->gone && !(p->hello_known && !p->hello_supports));
}

// True only on the answering side, and only while the initiator is ready. A lost link makes it
// false although initiator_ is still set.
bool RecordingRound::is_initiator(std::string_view id, const ConsentPeers& peers) const {
  return initiator_ && *initiator_ == id && !record_.requester && own_supports_ && ready(id, peers);
}

void RecordingRound::expire(SessionTime now, ConsentPeers& peers) {
  if (!record_.active || !record_.deadline || !session::is_due(*record_.deadline, now)) return;
  // Cleared before the state is looked at, so a due deadline acts once, even when the round no
  // longer waits for anyone.
  record_.deadline.reset();
  if (!record_.waiting()) return;
  record_.state = ConsentState::Expired;
  publish(phase(), record_.requester, peers);
}

void RecordingRound::end_round(std::optional<RecordingNoticeReason> reason, ConsentPeers& peers) {
  record_.deadline.reset();
  // Must be set before publish(): send_state() tells peers phase(), not the value passed to
  // publish().
  record_.state = ConsentState::Overflow;  // stopped, ended
  if (reason) notice(*reason);
  publish(kEnded, record_.requester, peers);
}

// Reports the round as a local event with phase p and, if asked and this side is the requester,
// sends the state to the peers. A list over the limit is not reported; the requester's running
// round is ended instead.
void RecordingRound::publish(std::uint8_t p, bool to_peers, ConsentPeers& peers) {
  if (!record_.active) return;
  std::vector<std::string> list(record_.consenters.begin(), record_.consenters.end());
  if (list.size() <= kConsentParticipants) {
    std::optional<std::string> requester;
    // The event names a requester only for a round opened by someone else, so initiator_ must
    // still be set when such a round is published.
    if (!record_.requester) requester = initiator_;
    events_.push_back(
        ev::RecordingState{std::move(list), std::move(requester), record_.request_id, p});
    dirty_ = true;
    if (to_peers && record_.requester)
      for (const auto& id : peers.ids()) send_state(id, peers);
    return;
  }
  notice(R::RoundTooLarge);
  if (!record_.requester) return;
  if (phase() >= kRequesting) {
    record_.deadline.reset();
    record_.state = ConsentState::Overflow;
  }
  // The repeated call passes the current phase, finds it equal to p and so goes no deeper.
  if (phase() != p) publish(phase(), false, peers);
}

void RecordingRound::send_state(std::string_view id, ConsentPeers& peers) {
  if (!own_supports_ || !ready(id, peers) || !record_.requester || !record_.active) return;
  if (record_.consenters.size() > kConsentParticipants) return abort(R::RoundTooLarge, peers);
  proto::RecordingState m;
  m.round = record_.request_id;
  std::tie(m.state, m.stopReason) = wire_phase(phase());
  // An id that does not parse is left out of the message; the rest still goes out.
  for (const auto& c : record_.consenters)
    if (auto pid = core::ParticipantId::parse(c)) m.consenters.push_back(std::move(*pid));
  peers.post(id, std::move(m));
}

void RecordingRound::start(SessionTime now, const std::vector<std::string>& candidates,
                           std::optional<proto::Uuid> round_id, ConsentPeers& peers) {
  expire(now, peers);
  if (open()) return notice(R::AlreadyRequested);
  if (!own_supports_) return notice(R::ConsentUnsupported);
  std::set<std::string, std::less<>> collected(candidates.begin(), candidates.end());
  // This side is not asked for its own consent and does not count towards the limit.
  collected.erase(own_id_);
  if (collected.size() > kConsentParticipants) return notice(R::RoundTooLarge);
  // A participant whose hello lacks consent rounds, or whose link has ended,
  // refuses the round; one whose link, control channel or hello is still on
  // the way is asked once it is ready.
  for (const auto& id : collected)
    if (!may_become_ready(id, peers)) return notice(R::ConsentUnsupported);
  // Each round id used stays in the seen set, so a full set refuses new rounds. The checks up to
  // here leave the record's earlier round data in place apart from an expiry.
  if (record_.seen_requests.size() >= kSeenConsentRequests) return notice(R::RoundTooLarge);
  if (!round_id || round_id->is_nil()) return notice(R::RequesterLeft);
  if (!record_.reset_as_requester(now)) return notice(R::AlreadyRequested);
  initiator_.reset();
  if (record_.is_seen(*round_id)) return notice(R::RoundStale);
  record_.active = true;
  record_.request_id = *round_id;
  record_.seen_requests.insert(*round_id);
  record_.consenters.clear();
  record_.pending = std::move(collected);
  record_.decision = ConsentDecision::Unanswered;
  // With nobody to ask the round is granted at once and gets no deadline.
  if (record_.pending.empty()) {
    record_.state = ConsentState::Granted;
  } else {
    record_.deadline = session::after(now, kConsentWait);
    record_.state = ConsentState::Asking;
  }
  for (const auto& id : record_.pending) {
    // Someone not ready stays pending without an entry in asked_; peer_ready() sends the request
    // later.
    if (!ready(id, peers)) continue;
    asked_.insert_or_assign(id, *round_id);
    peers.post(id, proto::RecordingRequest{*round_id});
  }
  // Follows the requests on purpose: on_state() drops an announcement for a round its receiver
  // does not yet follow.
  publish(phase(), true, peers);
}

void RecordingRound::respond(SessionTime now, const proto::Uuid& round, bool accept,
                             ConsentPeers& peers) {
  expire(now, peers);
  if (!own_supports_) return notice(R::ConsentUnsupported);
  if (record_.requester) return notice(R::RoundStale);
  // Checked anew at answer time, since the initiator may have left or lost its link after asking.
  if (!initiator_ || !is_initiator(*initiator_, peers)) return notice(R::RequesterLeft);
  if (!record_.respond(now, round, accept)) return notice(R::RoundStale);
  dirty_ = true;
  auto p = peers.peer(*initiator_);
  if (!p || !p->door_ready) return notice(R::RequesterLeft);
  peers.post(*initiator_, proto::RecordingConsent{round, accept});
}

void RecordingRound::stop(const proto::Uuid& round, ConsentPeers& peers) {
  if (!record_.requester) return notice(R::NotRequester);
  // Comparing the id keeps a stop meant for an earlier round from ending the present one.
  if (!open() || record_.request_id != round) return notice(R::RoundStale);
  end_round(std::nullopt, peers);
}

void RecordingRound::on_request(SessionTime now, std::string_view from, const proto::Uuid& round,
                                ConsentPeers& peers) {
  if (!own_supports_) return;
  if (!ready(from, peers)) {
    // A request that comes before its sender is ready is kept with its arrival time, one per
    // sender, and the latest wins. peer_ready() plays it back.
    if (peers.peer(from) && may_become_ready(from, peers))
      held_.insert_or_assign(std::string(from), HeldRequest{round, now});
    return;
  }
  // The newer request replaces the held one, which would otherwise be played back after it.
  if (auto held = held_.find(from); held != held_.end()) held_.erase(held);
  expire(now, peers);
  if (open()) {
    if (is_initiator(from, peers)) {
      // The initiator asks again (a newcomer paused the round).
      if (record_.on_request(now, round)) {
        events_.push_back(ev::RecordingRequested{std::string(from), round});
        dirty_ = true;
      }
      return;
    }
    // Two rounds opened at once: the id that sorts first keeps its round.
    const bool yield = record_.requester && record_.state == ConsentState::Asking &&
                       record_.consenters.empty() && from < std::string_view(own_id_);
    // Both sides reach the same result: "b" gives way to a request from "a", while "a" ignores the
    // one from "b". Once anyone has consented, the own round stays whatever the ids are.
    if (!yield) return;
  }
  // Tested before the own round is ended, so a repeated request cannot cost this side its round.
  if (record_.is_seen(round)) return;
  if (record_.seen_requests.size() >= kSeenConsentRequests) return notice(R::RoundTooLarge);
  // Has to run before the reset, because peers are told of the stop only while the record still
  // has this side as requester.
  if (open()) end_round(std::nullopt, peers);
  if (record_.reset_as_answerer(now) && record_.on_request(now, round)) {
    initiator_ = std::string(from);
    events_.push_back(ev::RecordingRequested{std::string(from), round});
    dirty_ = true;
  }
}

void RecordingRound::on_consent(SessionTime now, std::string_view from,
                                const proto::RecordingConsent& m, ConsentPeers& peers) {
  if (!record_.requester || !own_supports_ || !ready(from, peers) || !record_.active ||
      m.round != record_.request_id)
    return;
  expire(now, peers);
  // Taken after expire(), which publishes a timeout itself; the comparison below then sees only
  // what this answer changed. An answer that changes neither phase nor number of consenters is not
  // announced.
  const auto before = phase();
  const auto consenters = record_.consenters.size();
  record_.on_answer(now, m.round, from, m.accept);
  if (phase() != before || record_.consenters.size() != consenters) publish(phase(), true, peers);
}

void RecordingRound::on_state(SessionTime now, std::string_view from,
                              const proto::RecordingState& m, ConsentPeers& peers) {
  if (!is_initiator(from, peers)) return;
  // A stop reason must be there exactly when the phase is Stopped.
  if ((m.state == proto::RecordingPhase::Stopped) != m.stopReason.has_value()) return;
  expire(now, peers);
  if (!record_.active || record_.requester || record_.request_id != m.round) return;
  if (m.consenters.size() > kConsentParticipants) return;
  std::set<std::string, std::less<>> announced;
  for (const auto& c : m.consenters) announced.insert(c.str());
  // The set drops duplicates: three entries with two alike leave two, the sizes differ and the
  // message is ignored.
  if (announced.size() != m.consenters.size()) return;
  // Known consenters may not vanish. With a and b known, a list of a, b, c passes and a list of a,
  // c is dropped. The test needs both ranges sorted, which the sets provide.
  if (!std::includes(announced.begin(), announced.end(), record_.consenters.begin(),
                     record_.consenters.end()))
    return;
  expire(now, peers);
  const auto next = phase_of(m);
  if (!follows(phase(), next, record_.decision == ConsentDecision::Accepted)) return;
  record_.state = static_cast<ConsentState>(next);
  record_.consenters = std::move(announced);
  record_.pending.clear();
  record_.deadline.reset();
  // The follower's deadline runs only while its own answer is still owed, and each accepted
  // announcement of such a phase starts it again.
  if ((next == kRequesting || next == kPaused) && record_.decision == ConsentDecision::Unanswered)
    record_.deadline = session::after(now, kConsentWait);
  std::vector<std::string> list(record_.consenters.begin(), record_.consenters.end());
  events_.push_back(ev::RecordingState{std::move(list), std::string(from), m.round, next});
  dirty_ = true;
}

void RecordingRound::participant_joined(SessionTime now, std::string_view id, ConsentPeers& peers) {
  if (!record_.requester) return;
  expire(now, peers);
  // There is no running round to join, but the newcomer may have a held request to play back or be
  // due the final state.
  if (!record_.active || phase() <= kIdle) return peer_ready(now, id, peers);
  const bool awaited = record_.pending.contains(id);
  if (!awaited && !record_.consenters.contains(id)) {
    // A consenter who is asked again is in both sets, so the sizes cannot simply be added. The
    // newcomer would be one more, hence a full set already ends the round.
    std::set<std::string_view> everyone(record_.pending.begin(), record_.pending.end());
    everyone.insert(record_.consenters.begin(), record_.consenters.end());
    if (everyone.size() >= kConsentParticipants) return end_round(R::RoundTooLarge, peers);
  }
  const auto before = phase();
  if (!awaited) {
    // Asked again even after consenting earlier; the recording pauses meanwhile.
    record_.pending.emplace(id);
    // The wait starts again for everyone still pending, not just for the newcomer.
    record_.deadline = session::after(now, kConsentWait);
    if (record_.state == ConsentState::Granted) record_.state = ConsentState::Reasking;
  }
  if (phase() != before || !awaited) publish(phase(), true, peers);
  peer_ready(now, id, peers);
}

void RecordingRound::participant_left(SessionTime now, std::string_view id, ConsentPeers& peers) {
  // Forgetting that it was asked lets peer_ready() ask this participant again if it returns.
  if (auto it = asked_.find(id); it != asked_.end()) asked_.erase(it);
  if (auto it = held_.find(id); it != held_.end()) held_.erase(it);
  if (!record_.requester || !record_.active) return;
  const auto before = phase();
  record_.on_participant_left(now, record_.request_id, id);
  if (phase() != before) publish(phase(), true, peers);
}

void RecordingRound::peer_ready(SessionTime now, std::string_view id, ConsentPeers& peers) {
  if (auto held = held_.find(id); held != held_.end() && ready(id, peers)) {
    // Copied out, since the erase destroys the entry.
    const HeldRequest request = held->second;
    held_.erase(held);
    // Past the answer time its initiator has given the round up.
    if (!session::is_due(session::after(request.at, kConsentWait), now))
      on_request(now, id, request.round, peers);
  }
  if (!record_.requester || !record_.active || !own_supports_) return;
  auto p = peers.peer(id);
  if (!p) return;
  // The hello can arrive after the round began; one without support ends a running round for
  // everybody.
  if (p->hello_known && !p->hello_supports && phase() >= kRequesting)
    return end_round(R::ConsentUnsupported, peers);
  if (!p->ready) return;
  auto asked = asked_.find(id);
  // The entry holds a round id, so having been asked in an earlier round does not count. Within
  // the same round only the state is sent again.
  if (asked != asked_.end() && asked->second == record_.request_id) return send_state(id, peers);
  if (phase() <= kIdle) return;
  // Sent on both sides of the request: a peer already following the round learns its phase before
  // being asked again, while a new one drops this copy and takes the second.
  send_state(id, peers);
  asked_.insert_or_assign(std::string(id), record_.request_id);
  peers.post(id, proto::RecordingRequest{record_.request_id});
  send_state(id, peers);
}

void RecordingRound::initiator_left(std::string_view id, bool notify, ConsentPeers& peers) {
  if (!initiator_ || *initiator_ != id) return;
  if (!record_.requester && open()) {
    record_.deadline.reset();
    record_.state = ConsentState::Overflow;
    if (notify) notice(R::RequesterLeft);
    // Comes before initiator_ is reset, so the event can still name who ran the round.
    publish(kEnded, false, peers);
  }
  initiator_.reset();
  dirty_ = true;
}

// Does nothing when no round is open, so callers need not test for one.
void RecordingRound::abort(RecordingNoticeReason reason, ConsentPeers& peers) {
  if (open()) end_round(reason, peers);
}

// Lets a deadline take effect when no message arrives to trigger it.
void RecordingRound::tick(SessionTime now, ConsentPeers& peers) {
  expire(now, peers);
}

// Ends an open round in either role without a notice; peers are told only if this side is the
// requester.
void RecordingRound::leave(ConsentPeers& peers) {
  if (open()) end_round(std::nullopt, peers);
}

void RecordingRound::end(ConsentPeers& peers) {
  // Touches only a round opened by someone else. The id is passed as a copy because
  // initiator_left() resets the string it would otherwise view.
  if (initiator_) initiator_left(std::string(*initiator_), false, peers);
}

}  // namespace qev::engine
