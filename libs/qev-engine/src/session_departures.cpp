// Peers the server stopped listing while their media was healthy. The link
// reports their end when it notices one, but a remote whose process died
// without closing its channels may never be noticed by the connection; the
// departure limit ends those.
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

std::optional<SessionTime> EngineSession::departure_deadline() const {
  std::optional<SessionTime> first;
  for (const auto& [id, p] : peers_)
    if (p.departing_since) {
      const SessionTime due = session::after(*p.departing_since, kDepartureLimit);
      if (!first || due < *first) first = due;
    }
  return first;
}

void EngineSession::end_overdue_departures(SessionTime now) {
  std::vector<std::string> overdue;
  for (const auto& [id, p] : peers_)
    if (p.departing_since && session::is_due(session::after(*p.departing_since, kDepartureLimit), now))
      overdue.push_back(id);
  for (const auto& id : overdue) {
    QEV_INFO(kTarget).text("peer", id).msg("a departing peer was not listed again in time: removing it");
    remove_peer(id, now);
  }
}

}  // namespace qev::engine::impl
