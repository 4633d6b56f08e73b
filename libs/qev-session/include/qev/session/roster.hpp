#pragma once
// Keeps the session's list of remote participants in step with the presence
// snapshots of the signaling server, with at most four remote participants:
// who joins, whose details changed, who left, how long a participant that
// vanished from presence stays, and which missing one gives way to a newcomer.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/envelope.hpp"
#include "qev/session/rate_window.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

inline constexpr std::size_t kMaxRemoteParticipants = 4;
inline constexpr Nanos kMissingGrace = 5 * kSecond;

enum class RosterChangeKind : std::uint8_t { Joined = 0, Updated = 1, Left = 2 };
std::string_view text(RosterChangeKind kind);

struct RosterChange {
  RosterChangeKind kind;
  std::string id;
  bool operator==(const RosterChange&) const = default;
};

struct RosterIdentity {
  std::string seed;
  std::string signature;
  bool operator==(const RosterIdentity&) const = default;
};

struct RosterEntry {
  std::optional<SessionTime> missing_since;
  std::uint32_t missed = 0;
  std::string id;
  std::string display_name;
  // Per-participant limits the session keeps: 1 s windows of 30, 150 and 120 events.
  std::array<RateWindow, 3> windows{RateWindow(kSecond, 30), RateWindow(kSecond, 150),
                                    RateWindow(kSecond, 120)};
  // Kept for the session.
  std::deque<std::string> pending;
  bool pending_flag = false;
  std::optional<std::string> note;
  // Made absent whenever the identity changes.
  std::optional<std::string> identity_note;
  std::optional<RosterIdentity> identity;
  bool muted = false;
  bool camera = false;
};

struct RosterResult {
  std::vector<RosterChange> changes;
  // Distinct remote ids beyond the first four.
  std::uint64_t over_limit = 0;
  // The snapshot was empty.
  bool ignored = false;
};

class Roster {
 public:
  explicit Roster(std::string own_id) : own_id_(std::move(own_id)) {}

  const std::string& own_id() const { return own_id_; }
  const std::vector<RosterEntry>& entries() const { return entries_; }
  std::vector<RosterEntry>& entries() { return entries_; }
  RosterEntry* find(std::string_view id);

  RosterResult reconcile(SessionTime now, const std::vector<proto::Participant>& snapshot);
  // Only Left changes.
  std::vector<RosterChange> expire(SessionTime now);
  // The per-entry test of expire; records the Left change when the entry goes.
  bool should_keep(SessionTime now, const RosterEntry& entry, std::vector<RosterChange>& changes) const;

 private:
  std::string own_id_;
  std::vector<RosterEntry> entries_;
};

}  // namespace qev::session
