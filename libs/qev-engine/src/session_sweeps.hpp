#pragma once
// Selections over the session's keyed collections. Each walks its map in id
// order and returns what it selected before anything acts on it, so no map
// changes while it is walked.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qev/engine/peer_link.hpp"
#include "qev/proto/envelope.hpp"

namespace qev::engine::impl {

using session::SessionTime;

// Peers whose pending door request, or door challenge, is due at `now`.
std::vector<std::string> due_door_requests(const std::map<std::string, PeerEntry>& peers, SessionTime now);
std::vector<std::string> due_door_challenges(const std::map<std::string, PeerEntry>& peers, SessionTime now);
// Senders of challenges without a peer entry that are due at `now`.
std::vector<std::string> due_pending_challenges(const std::map<std::string, PendingDoorChallenge>& pending,
                                                SessionTime now);
// Senders of challenges without a peer entry that the presence list does not name.
std::vector<std::string> absent_challenge_senders(const std::map<std::string, PendingDoorChallenge>& pending,
                                                  const std::vector<proto::Participant>& listed);
// Takes every pending door request out (secrets wiped): (peer, request id).
std::vector<std::pair<std::string, std::uint64_t>> take_door_requests(std::map<std::string, PeerEntry>& peers);
// Takes every pending door challenge out: (peer, challenge number).
std::vector<std::pair<std::string, std::uint64_t>> take_door_challenges(std::map<std::string, PeerEntry>& peers);

}  // namespace qev::engine::impl
