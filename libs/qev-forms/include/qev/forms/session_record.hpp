#pragma once
// The manifest of a recording's session folder, `session.json`: its record,
// the indented writer (members in a fixed order, every one written) and the
// reader (unknown keys skipped, the optional members defaulted, integers only
// as whole JSON numbers in their range).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/forms/arg_enums.hpp"
#include "qev/forms/recording_records.hpp"
#include "qev/forms/write.hpp"
#include "tavro/support/result.hpp"

namespace qev::forms {

enum class SessionStage : std::uint8_t { Recording, Captured, Transcribed, HandedOff };
QEV_FORMS_ENUM(SessionStage, 4, "recording", "captured", "transcribed", "handedOff");

// One participant's audio track in the session folder.
struct TrackEntry {
  std::string file;
  std::string participant;
  std::string pubkey;
  std::string display_name;
  bool local = false;
  bool operator==(const TrackEntry&) const = default;
};

// The manifest record (called `Session` where the recording describes it;
// forms::Session names the desktop session).
struct SessionRecord {
  std::uint32_t version = 1;
  std::string call_uuid;
  std::string t0_iso;
  std::string room_id;
  std::vector<std::string> consenters;
  std::vector<TrackEntry> tracks;
  SessionStage stage = SessionStage::Recording;
  std::optional<std::int64_t> duration_ms;
  std::uint64_t dropped_chunks = 0;
  std::vector<CallChatMessage> chat;
  std::vector<Recipient> recipients;
  std::vector<CallVideo> videos;
  bool awaits_result = true;
  std::optional<ResultStamp> result;

  // A session as it starts: no tracks, stage "recording", awaiting its result.
  static SessionRecord started(std::string call_uuid, std::string t0_iso, std::string room_id,
                               std::vector<std::string> consenters);
};

JsonWriter& write_json(JsonWriter& w, const TrackEntry& track);
// The document with an indent of two spaces.
WriteResult<std::string> session_json(const SessionRecord& session);

// The whole content of `session.json`: one JSON value, white space after it
// at most. The error is the JSON reader's message with its position.
tavro::support::Result<SessionRecord, std::string> read_session(std::string_view text);

}  // namespace qev::forms
