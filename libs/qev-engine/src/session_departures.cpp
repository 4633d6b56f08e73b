// Peers the server stopped listing while their media was healthy. The link
// reports their end when it notices one, but a remote whose process died
// without closing its channels may never be noticed by the connection; the
// departure limit ends those.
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

}  // namespace qev::engine::impl
