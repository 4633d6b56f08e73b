#pragma once
// The recordings folder and its session folders: one folder per recording,
// named by the recording's id, holding the manifest `session.json` beside the
// tracks, kept files and screen recordings. The manifest is written through
// a temporary put in place by a rename, so a reader sees the old or the new
// one in full; the recording status list of the snapshot is set here too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/engine_bridge/leftovers.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/forms/session_record.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using forms::SessionRecord;
using RecordingError = forms::MeetingRecordingError;
using RecordingState = forms::MeetingRecordingState;

inline constexpr std::string_view kManifestName = "session.json";
// A manifest above this size is not read.
inline constexpr std::uint64_t kManifestMaxBytes = 1'048'576;

// Six random lower-case letters and digits: the tail of a temporary's name.
std::string temporary_suffix();
// A new temporary's name of `pattern` (the start sweeps those of ended writers).
std::string temporary_name(const tavro::support::TempNamePattern& pattern);

// "recordings" in the application's data folder.
fs::path recordings_folder(const fs::path& data_folder);

// "disk" when the manifest cannot be read at all; "invalid" when it is not a
// plain file of at most 1 MiB, does not parse, or names another folder.
tavro::support::Result<SessionRecord, RecordingError> read_session_json(const fs::path& folder);
// "invalid" when the record cannot be written as JSON, "disk" otherwise.
tavro::support::Result<void, RecordingError> write_session_json(const SessionRecord& session,
                                                                const fs::path& folder);
// A new session folder (never an existing one) with its first manifest; the
// record's id must be a UUID.
tavro::support::Result<fs::path, RecordingError> create_session_folder(
    const fs::path& recordings, const SessionRecord& session);

// Upserts the recording's entry at the front of the snapshot's
// `meetingRecordings`; an entry already in front with the same values
// changes nothing and emits nothing.
void update_meeting_recording_entry(surface::App& app, std::string id, RecordingState state,
                                    std::optional<RecordingError> error,
                                    std::uint64_t dropped_chunks, std::uint32_t undelivered);

}  // namespace qev::app::recording
