// The session's sweeps: door items that ran out of time or lost their sender,
// and the peer lists the feature modules and the consent round ask for.
#include "session_sweeps.hpp"

#include <algorithm>

#include "session.hpp"

namespace qev::engine::impl {

namespace {

// Returns copies of the keys in ascending order, so a caller may erase map entries while it loops
// over the result.
template <class Map, class Test>
std::vector<std::string> ids_where(const Map& map, Test test) {
  std::vector<std::string> out;
  for (const auto& [id, value] : map)
    if (test(value)) out.push_back(id);
  return out;
}

}  // namespace

std::vector<std::string> due_door_requests(const std::map<std::string, PeerEntry>& peers, SessionTime now) {
  return ids_where(peers, [&](const PeerEntry& p) {
    // The presence test comes first because the deadline may only be read from a request that
    // exists.
    return p.pending_door_request && session::is_due(p.pending_door_request->deadline, now);
  });
}

std::vector<std::string> due_door_challenges(const std::map<std::string, PeerEntry>& peers, SessionTime now) {
  return ids_where(peers, [&](const PeerEntry& p) {
    return p.pending_door_challenge && session::is_due(p.pending_door_challenge->deadline, now);
  });
}

std::vector<std::string> due_pending_challenges(const std::map<std::string, PendingDoorChallenge>& pending,
                                                SessionTime now) {
  // These entries are challenges themselves, not peers with an optional one, so the deadline needs
  // no presence test.
  return ids_where(pending, [&](const PendingDoorChallenge& c) { return session::is_due(c.deadline, now); });
}

// An empty presence list selects every pending sender.
std::vector<std::string> absent_challenge_senders(const std::map<std::string, PendingDoorChallenge>& pending,
                                                  const std::vector<proto::Participant>& listed) {
  std::vector<std::string> out;
  for (const auto& [id, c] : pending)
    if (std::none_of(listed.begin(), listed.end(), [&](const proto::Participant& p) { return p.id == id; }))
      out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> take_door_requests(std::map<std::string, PeerEntry>& peers) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [id, peer] : peers) {
    if (!peer.pending_door_request) continue;
    // The wipe must run while the request still exists. The id is copied out before reset destroys
    // it, and peers without a request add nothing to the result.
    peer.pending_door_request->wipe();
    out.emplace_back(id, peer.pending_door_request->id);
    peer.pending_door_request.reset();
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> take_door_challenges(std::map<std::string, PeerEntry>& peers) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [id, peer] : peers) {
    if (!peer.pending_door_challenge) continue;
    out.emplace_back(id, peer.pending_door_challenge->number);
    peer.pending_door_challenge.reset();
  }
  return out;
}

// The ids are collected per kind just before they are handled, so a later kind sees what the
// earlier handlers changed.
void EngineSession::expire_door_items(SessionTime now) {
  // An item an earlier step of this pass already ended is skipped by the handlers.
  for (const auto& id : due_door_requests(peers_, now)) end_door_request(id);
  for (const auto& id : due_door_challenges(peers_, now)) end_door_challenge(id);
  for (const auto& id : due_pending_challenges(door_challenges_pending_, now)) end_pending_door_challenge(id);
}

// Looks the id up again because the entry may have gone since it was selected. The event is pushed
// before the erase, which would invalidate the iterator that holds the number.
void EngineSession::end_pending_door_challenge(const std::string& id) {
  auto it = door_challenges_pending_.find(id);
  if (it == door_challenges_pending_.end()) return;
  push_event(ev::DoorChallengeClosed{id, it->second.number});
  door_challenges_pending_.erase(it);
}

std::vector<std::string> EngineSession::live_peers() const {
  return ids_where(peers_, [](const PeerEntry& p) { return !p.link_gone; });
}

// A subset of live_peers: the control channel must be open as well, so a peer still connecting is
// left out.
std::vector<std::string> EngineSession::ctl_peers() const {
  return ids_where(peers_, [](const PeerEntry& p) { return !p.link_gone && p.ctl_open; });
}

// Merges roster members with healthy peers, so someone known to only one of the two is still
// asked. With a roster of b, self, a and healthy peers a, c, the list is b, a, a, c and ends as a,
// b, c.
std::vector<std::string> EngineSession::consent_candidates() const {
  std::vector<std::string> out;
  for (const auto& e : roster_.entries())
    if (e.id != identity_.participant_id) out.push_back(e.id);
  for (const auto& [id, p] : peers_)
    if (p.healthy()) out.push_back(id);
  // std::unique drops only adjacent repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qev::engine::impl
