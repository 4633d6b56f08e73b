/*
 * Merges presence snapshots into a bounded list of remote peers and reports who joined, changed or
 * left. reconcile() first marks absent peers, then lets expire() remove those gone too long, makes
 * room for newcomers, and finally applies the listed data. A single missed snapshot does not
 * remove a peer at once, so brief gaps cause no leave and rejoin.
 */
#include "qev/session/roster.hpp"

#include <algorithm>

#include "qev/log/log.hpp"

namespace qev::session {
namespace {

constexpr std::string_view kRosterLog = "qev_session::roster";

std::optional<RosterIdentity> identity_of(const proto::Participant& p) {
  // An identity needs both parts; with only one present the participant counts as having none.
  if (!p.ovidraSeed || !p.ovidraSig) return std::nullopt;
  return RosterIdentity{*p.ovidraSeed, *p.ovidraSig};
}

}  // namespace

std::string_view text(RosterChangeKind kind) {
  switch (kind) {
    case RosterChangeKind::Joined: return "Joined";
    case RosterChangeKind::Updated: return "Updated";
    case RosterChangeKind::Left: return "Left";
  }
  return "Unknown";
}

// The pointer refers into entries_ and is valid only until an entry is added or erased.
RosterEntry* Roster::find(std::string_view id) {
  for (RosterEntry& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

RosterResult Roster::reconcile(SessionTime now, const std::vector<proto::Participant>& snapshot) {
  RosterResult result;
  // An empty snapshot does not count as an absence, so it neither marks nor removes anyone.
  if (snapshot.empty()) {
    QEV_DEBUG(kRosterLog).msg("empty presence snapshot ignored");
    result.ignored = true;
    return result;
  }

  std::vector<const proto::Participant*> listed;
  for (const proto::Participant& p : snapshot) {
    if (p.id == own_id_) continue;
    const bool repeated = std::any_of(listed.begin(), listed.end(),
                                      [&](const proto::Participant* q) { return q->id == p.id; });
    // The first of several records with the same id wins.
    if (!repeated) listed.push_back(&p);
  }
  if (listed.size() > kMaxRemoteParticipants) {
    // The limit applies after the own id and repeats are removed; later participants are cut and
    // only their number is reported.
    result.over_limit = listed.size() - kMaxRemoteParticipants;
    listed.resize(kMaxRemoteParticipants);
  }
  auto is_listed = [&](std::string_view id) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const proto::Participant* p) { return p->id == id; });
  };

  for (RosterEntry& e : entries_) {
    if (is_listed(e.id)) {
      e.missing_since.reset();
    } else if (e.missing_since) {
      ++e.missed;
    } else {
      e.missing_since = now;
      // Each new absence starts again at 1, so misses do not add up across reappearances.
      e.missed = 1;
    }
  }

  // Expiry runs before the room check so that places freed here are not taken from other missing
  // peers.
  result.changes = expire(now);

  std::size_t newcomers = 0;
  for (const proto::Participant* p : listed)
    if (!find(p->id)) ++newcomers;

  // With a limit of 8, seven entries and two newcomers make 9, so one missing peer has to go.
  // Peers that are present are themselves listed, and the list is within the limit, so removing
  // missing ones is enough.
  while (entries_.size() + newcomers > kMaxRemoteParticipants && !entries_.empty()) {
    auto longest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->missing_since &&
          (longest == entries_.end() || *it->missing_since < *longest->missing_since))
        longest = it;
    }
    if (longest == entries_.end()) break;
    QEV_DEBUG(kRosterLog).text("peer", longest->id).msg("missing peer gave way to a newcomer");
    result.changes.push_back({RosterChangeKind::Left, longest->id});
    entries_.erase(longest);
  }

  for (const proto::Participant* p : listed) {
    std::optional<RosterIdentity> identity = identity_of(*p);
    if (RosterEntry* e = find(p->id)) {
      // Compared before the fields are overwritten, as the difference would be lost afterwards.
      const bool changed = e->display_name != p->displayName || e->muted != p->isMuted ||
                           e->camera != p->isCameraEnabled || e->identity != identity;
      e->display_name = p->displayName;
      e->muted = p->isMuted;
      e->camera = p->isCameraEnabled;
      if (e->identity != identity) {
        e->identity = std::move(identity);
        // The note was made for the previous identity and must not carry over to a new one.
        e->identity_note.reset();
      }
      if (changed) result.changes.push_back({RosterChangeKind::Updated, p->id});
    } else {
      RosterEntry entry;
      entry.id = p->id;
      entry.display_name = p->displayName;
      entry.identity = std::move(identity);
      entry.muted = p->isMuted;
      entry.camera = p->isCameraEnabled;
      entries_.push_back(std::move(entry));
      result.changes.push_back({RosterChangeKind::Joined, p->id});
    }
  }
  return result;
}

bool Roster::should_keep(SessionTime now, const RosterEntry& entry,
                         std::vector<RosterChange>& changes) const {
  if (!entry.missing_since) return true;
  // The first miss is tolerated until kMissingGrace has passed; a second missed snapshot removes
  // the peer even within the grace time.
  if (entry.missed <= 1 && elapsed_since(*entry.missing_since, now) < kMissingGrace) return true;
  QEV_DEBUG(kRosterLog).text("peer", entry.id).msg("peer left the roster");
  changes.push_back({RosterChangeKind::Left, entry.id});
  return false;
}

std::vector<RosterChange> Roster::expire(SessionTime now) {
  std::vector<RosterChange> changes;
  // The predicate also records the change; std::erase_if calls it once per entry, so each removed
  // peer yields one Left.
  std::erase_if(entries_, [&](const RosterEntry& e) { return !should_keep(now, e, changes); });
  return changes;
}

}  // namespace qev::session
