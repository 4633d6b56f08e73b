#pragma once
// The properties of a call node in the suite's projection store: a JSON value
// of the present fields, which the store's printer writes with sorted keys.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::forms {

struct CallNodeProps {
  std::optional<std::int64_t> durationSeconds;
  std::optional<std::string> title;
  std::optional<std::string> start;  // RFC 3339, UTC, whole seconds
  std::optional<std::string> end;
  std::optional<std::string> roomId;
  std::optional<std::string> engagementId;
  std::optional<std::vector<std::string>> participants;  // written even when empty
};

// What the call node writer is given about a finished call.
struct CallSummary {
  std::string call_id;
  std::vector<std::string> participants;  // names, in order
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

// Title: the names joined with ", " ("Qev" without names); start and end as
// RFC 3339 texts; the whole seconds between them (0 when the end comes
// first); the names; no room or engagement.
CallNodeProps call_node_props(const CallSummary& call);

// An object with one member per present field.
nlohmann::json to_value(const CallNodeProps& props);

// "2025-03-04T09:30:05Z": UTC, fractions of a second dropped.
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point at);

}  // namespace qev::forms
