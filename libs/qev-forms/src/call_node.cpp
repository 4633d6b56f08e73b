/*
 * Builds the properties of a call node from a call summary and turns them into a JSON object.
 * call_node_props fills title, times, duration and participants and leaves the room and engagement
 * ids unset; to_value then writes whichever properties are present.
 */
#include "qev/forms/call_node.hpp"

#include <fmt/format.h>

#include "tavro/support/text.hpp"

namespace qev::forms {

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day is never negative: 1.5
  // seconds before the epoch gives 1969-12-31T23:59:58Z.
  const auto secs = floor<seconds>(at);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

CallNodeProps call_node_props(const CallSummary& call) {
  CallNodeProps props;
  std::string title;
  for (std::size_t i = 0; i < call.participants.size(); ++i) {
    if (i > 0) title += ", ";
    title += call.participants[i];
  }
  // Names are joined as "A, B"; a call without participants gets the fixed title.
  props.title = call.participants.empty() ? std::string("Qev") : std::move(title);
  props.start = rfc3339_utc_seconds(call.start);
  props.end = rfc3339_utc_seconds(call.end);
  // Taken from the unrounded times, so 10.9 s to 12.1 s counts as 1 second although the two texts
  // differ by 2. An end before the start gives 0.
  const auto whole =
      std::chrono::duration_cast<std::chrono::seconds>(call.end - call.start).count();
  props.durationSeconds = whole > 0 ? whole : 0;
  props.participants = call.participants;
  return props;
}

// Absent properties get no key. Texts are made valid UTF-8 first, because nlohmann's dump throws
// by default on other bytes.
nlohmann::json to_value(const CallNodeProps& props) {
  nlohmann::json out = nlohmann::json::object();
  if (props.durationSeconds) out["durationSeconds"] = *props.durationSeconds;
  if (props.title) out["title"] = tavro::support::to_valid_utf8(*props.title);
  if (props.start) out["start"] = tavro::support::to_valid_utf8(*props.start);
  if (props.end) out["end"] = tavro::support::to_valid_utf8(*props.end);
  if (props.roomId) out["roomId"] = tavro::support::to_valid_utf8(*props.roomId);
  if (props.engagementId) out["engagementId"] = tavro::support::to_valid_utf8(*props.engagementId);
  if (props.participants) {
    nlohmann::json names = nlohmann::json::array();
    for (const std::string& name : *props.participants)
      names.push_back(tavro::support::to_valid_utf8(name));
    out["participants"] = std::move(names);
  }
  return out;
}

}  // namespace qev::forms
