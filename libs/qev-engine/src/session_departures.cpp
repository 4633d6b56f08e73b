// Peers the server stopped listing while their media was healthy. The link
// reports their end when it notices one, but a remote whose process died
// without closing its channels may never be noticed by the connection; the
// departure limit ends those.
// A participant that leaves says so twice: the server stops listing it and
// its end of the link closes the channels. Either alone is also what a short
// gap in the server's list or a failing connection looks like, which the
// roster's hold and the departure limit ride out; both together end it at once.
#include <algorithm>

#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

std::optional<SessionTime> departure_due(const PeerEntry& p) {
  if (!p.departing_since) return std::nullopt;
  return session::after(*p.departing_since, kDepartureLimit);
}

}  // namespace

std::optional<SessionTime> EngineSession::departure_deadline() const {
  std::optional<SessionTime> first;
  for (const auto& [id, p] : peers_)
    if (const auto due = departure_due(p); due && (!first || *due < *first)) first = due;
  return first;
}

void EngineSession::end_overdue_departures(SessionTime now) {
  std::vector<std::string> overdue;
  for (const auto& [id, p] : peers_)
    if (const auto due = departure_due(p); due && session::is_due(*due, now)) overdue.push_back(id);
  for (const auto& id : overdue) {
    QEV_INFO(kTarget).text("peer", id).msg("a departing peer was not listed again in time: removing it");
    remove_peer(id, now);
  }
}

void EngineSession::end_closed_leavers(SessionTime now) {
  std::vector<std::pair<std::string, SessionTime>> gone;
  for (const auto& e : roster_.entries()) {
    if (!e.missing_since) continue;
    const auto it = peers_.find(e.id);
    if (it != peers_.end() && it->second.ctl_closed && !it->second.ctl_open)
      gone.emplace_back(e.id, *e.missing_since);
  }
  for (const auto& [id, since] : gone) {
    QEV_INFO(kTarget)
        .text("peer", id)
        .u64("elapsed_ms", now > since ? (now - since) / session::kMillisecond : 0)
        .msg("a participant the server no longer lists closed its channels: removing it");
    std::erase_if(roster_.entries(),
                  [&id = id](const session::RosterEntry& e) { return e.id == id; });
    reconcile_roster({session::RosterChange{session::RosterChangeKind::Left, id}}, now);
  }
}

}  // namespace qev::engine::impl
