#pragma once
// What the call service keeps about the other participants of the running
// call: the contact exchange per participant, the door-link requests in
// flight, and the directory of verified participants that a meeting
// recording names its tracks by.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qev::app::calls {

using Clock = std::chrono::steady_clock;

// The contact state of one participant.
struct PeerContact {
  std::optional<std::pair<std::string, std::string>> door_link;  // identity and room code
  std::optional<std::string> identity;                           // its contact identity
  std::optional<std::string> ovidra_seed;
  bool stored = false;  // already one of the saved contacts
  bool operator==(const PeerContact&) const = default;
};

// A door-link request in flight, with the time it runs out.
struct DoorLinkRequest {
  std::uint64_t request = 0;
  Clock::time_point deadline{};
  bool operator==(const DoorLinkRequest&) const = default;
};

struct PeerContacts {
  std::map<std::string, PeerContact> peers;         // participant id -> contact state
  std::map<std::string, DoorLinkRequest> incoming;  // requests from a participant
  std::map<std::string, DoorLinkRequest> outgoing;  // own requests to a participant
  // Answers handed to the session whose outcome has not come back.
  std::map<std::pair<std::string, std::uint64_t>, Clock::time_point> answered;
  std::set<std::string> save_on_arrival;  // saved as soon as their door link arrives
  std::uint64_t request_counter = 0;      // the number of the last request sent
};

// A verified participant: its identity key and display name.
struct DirectoryEntry {
  std::string identity_key;
  std::string name;
  bool operator==(const DirectoryEntry&) const = default;
};
using ParticipantDirectory = std::map<std::string, DirectoryEntry>;

}  // namespace qev::app::calls
