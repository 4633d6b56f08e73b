/*
 * Tracks one recording consent round at a time, in the role of requester or answerer. No timer
 * runs here: the event methods call check_expiry() before acting, so an overdue round turns
 * Expired on the next call. A requester moves participants from pending to consenters until
 * pending is empty, while an answerer records a single decision for the current request id.
 */
#include "qev/session/recording_consent.hpp"

#include <algorithm>

namespace qev::session {

std::string_view text(ConsentState state) {
  switch (state) {
    case ConsentState::Declined: return "Declined";
    case ConsentState::Expired: return "Expired";
    case ConsentState::Overflow: return "Overflow";
    case ConsentState::Idle: return "Idle";
    case ConsentState::Asking: return "Asking";
    case ConsentState::Granted: return "Granted";
    case ConsentState::Reasking: return "Reasking";
  }
  return "Unknown";
}

void RecordingConsent::check_expiry(SessionTime now) {
  if (!active || !deadline || !is_due(*deadline, now)) return;
  deadline.reset();
  // Only a round that is still waiting expires; a settled state is kept.
  if (waiting()) state = ConsentState::Expired;
}

bool RecordingConsent::reset(SessionTime now, bool as_requester) {
  check_expiry(now);
  // A waiting or granted round cannot be reset, though one found overdue just above can.
  // seen_requests survives the reset, so ids used earlier stay refused.
  if (waiting() || state == ConsentState::Granted) return false;
  requester = as_requester;
  active = false;
  state = ConsentState::Idle;
  consenters.clear();
  pending.clear();
  deadline.reset();
  decision = ConsentDecision::Unanswered;
  return true;
}

bool RecordingConsent::reset_as_requester(SessionTime now) { return reset(now, true); }
bool RecordingConsent::reset_as_answerer(SessionTime now) { return reset(now, false); }

std::optional<SessionTime> RecordingConsent::on_request(SessionTime now,
                                                        const ConsentRequestId& id) {
  check_expiry(now);
  // The same id may ask again only after it was accepted here and while the round is still
  // waiting.
  const bool repeat =
      id == request_id && decision == ConsentDecision::Accepted && waiting();
  if (requester || id.is_nil()) return std::nullopt;
  const bool seen = seen_requests.contains(id);
  if (seen && !repeat) return std::nullopt;
  // At the limit new ids are refused instead of evicting old ones, as a forgotten id could be
  // accepted a second time.
  if (!seen && seen_requests.size() >= kSeenConsentRequests) return std::nullopt;
  if (repeat) {
    active = true;
    request_id = id;
    state = ConsentState::Asking;
  } else {
    // Another request is still open.
    if (waiting() || state == ConsentState::Granted) return std::nullopt;
    active = true;
    request_id = id;
    // The id is recorded only once the request is taken, so one turned away because another is
    // open may be sent again later.
    seen_requests.insert(id);
    state = ConsentState::Asking;
    consenters.clear();
  }
  pending.clear();
  decision = ConsentDecision::Unanswered;
  deadline = after(now, kConsentWait);
  return deadline;
}

bool RecordingConsent::respond(SessionTime now, const ConsentRequestId& id, bool accepted) {
  check_expiry(now);
  if (!active || requester || id != request_id || decision != ConsentDecision::Unanswered ||
      !waiting())
    return false;
  decision = accepted ? ConsentDecision::Accepted : ConsentDecision::Declined;
  deadline.reset();
  // Accepting leaves the state waiting, which is what allows a repeat of the same request in
  // on_request().
  if (!accepted) state = ConsentState::Declined;
  return true;
}

ConsentState RecordingConsent::on_answer(SessionTime now, const ConsentRequestId& id,
                                         std::string_view participant, bool accepted) {
  check_expiry(now);
  auto it = pending.find(participant);
  // Only a participant still in pending can answer, so duplicates and strangers just get the
  // current state.
  if (!active || !requester || id != request_id || !waiting() || it == pending.end()) return state;
  if (!accepted) {
    deadline.reset();
    state = ConsentState::Declined;
    return state;
  }
  // Someone asked again may already be among the consenters and then takes no further place.
  if (!consenters.contains(participant) && consenters.size() >= kConsentParticipants) {
    deadline.reset();
    state = ConsentState::Overflow;
    return state;
  }
  consenters.emplace(participant);
  pending.erase(it);
  // With a and b pending, a's consent leaves b and the round waits; b's consent empties the set
  // and grants it.
  if (pending.empty()) {
    deadline.reset();
    state = ConsentState::Granted;
  }
  return state;
}

ConsentState RecordingConsent::on_participant_joined(SessionTime now, const ConsentRequestId& id,
                                                     std::string_view participant) {
  if (id != request_id) return state;
  check_expiry(now);
  if (!active || state == ConsentState::Expired || !requester) return state;
  const bool known = pending.contains(participant) || consenters.contains(participant);
  if (!known && pending.size() + consenters.size() >= kConsentParticipants) {
    deadline.reset();
    state = ConsentState::Overflow;
    return state;
  }
  if (waiting() || state == ConsentState::Granted) {
    if (!pending.contains(participant)) {
      // An earlier consent does not count for someone who joins again: they must answer anew, and
      // the full wait restarts for everyone pending.
      pending.emplace(participant);
      deadline = after(now, kConsentWait);
    }
    // A newcomer takes back the granted state until the pending set is empty again.
    if (state == ConsentState::Granted) state = ConsentState::Reasking;
  }
  return state;
}

ConsentState RecordingConsent::on_participant_left(SessionTime now, const ConsentRequestId& id,
                                                   std::string_view participant) {
  if (id != request_id) return state;
  check_expiry(now);
  if (!active || !requester) return state;
  if (auto it = pending.find(participant); it != pending.end()) pending.erase(it);
  // If the last participant without an answer leaves, nobody is left to wait for and the round is
  // granted.
  if (pending.empty() && waiting()) {
    deadline.reset();
    state = ConsentState::Granted;
  }
  return state;
}

}  // namespace qev::session
