#pragma once
// Consent to recording: before a participant records a call every other
// participant must consent. One record per session keeps the current request
// on the requesting side (who still has to answer, who consented) and on the
// answering side (which request, what the local user decided), the 30 s limit
// of an open request and the ids of requests already asked.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qev/proto/uuid.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

// The 16-byte id of a recording request (its round).
using ConsentRequestId = proto::Uuid;

enum class ConsentState : std::uint8_t {
  Declined = 0,
  Expired = 1,
  Overflow = 2,
  Idle = 3,
  Asking = 4,
  Granted = 5,
  Reasking = 6,
};
std::string_view text(ConsentState state);

enum class ConsentDecision : std::uint8_t { Declined = 0, Accepted = 1, Unanswered = 2 };

inline constexpr Nanos kConsentWait = 30 * kSecond;
inline constexpr std::size_t kSeenConsentRequests = 1024;
inline constexpr std::size_t kConsentParticipants = 384;

struct RecordingConsent {
  std::optional<SessionTime> deadline;
  std::set<ConsentRequestId> seen_requests;
  std::set<std::string, std::less<>> consenters;
  std::set<std::string, std::less<>> pending;
  bool requester = false;
  bool active = false;
  ConsentRequestId request_id{};
  ConsentDecision decision = ConsentDecision::Unanswered;
  ConsentState state = ConsentState::Idle;

  bool waiting() const { return state == ConsentState::Asking || state == ConsentState::Reasking; }

  bool reset_as_requester(SessionTime now);
  bool reset_as_answerer(SessionTime now);
  bool is_seen(const ConsentRequestId& id) const { return seen_requests.contains(id); }
  // A request asked of this side; gives the new deadline when the wait starts.
  std::optional<SessionTime> on_request(SessionTime now, const ConsentRequestId& id);
  // The local user's answer; true when it was taken.
  bool respond(SessionTime now, const ConsentRequestId& id, bool accepted);
  // An answer of a participant to this side's request.
  ConsentState on_answer(SessionTime now, const ConsentRequestId& id, std::string_view participant,
                         bool accepted);
  ConsentState on_participant_joined(SessionTime now, const ConsentRequestId& id,
                                     std::string_view participant);
  ConsentState on_participant_left(SessionTime now, const ConsentRequestId& id,
                                   std::string_view participant);

 private:
  void check_expiry(SessionTime now);
  bool reset(SessionTime now, bool as_requester);
};

}  // namespace qev::session
