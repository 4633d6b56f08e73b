#pragma once
// The hand-off job: carries one ended recording's session folder forward a
// stage at a time until Gofa has the call, then deletes the local recording
// once everyone has the meeting. It works only on files, blocks, and can run
// any number of times on the same folder: each step looks at what is already
// on disk and continues from the stage written in `session.json`.
//
// The package goes to <container>/handoff/call/<callUuid>: every file the
// manifest names, then `manifest.json` last. Nothing placed there is ever
// overwritten: an identical file counts as placed, a different one is a
// conflict.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/app/recording/session_folder.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::recording {

// The job's error is the recording folder's error kind: disk, noContainer,
// conflict, invalid.
using HandoffError = RecordingError;
// "the recording files could not be read or written", ...
std::string_view handoff_error_text(HandoffError e);

inline constexpr std::string_view kPackageManifestName = "manifest.json";
inline constexpr std::string_view kTranscriptName = "transcript.json";
inline constexpr std::uint64_t kManifestBytesLimit = 16'777'216;
inline constexpr std::uint64_t kTrackBytesLimit = 4'294'967'296;  // exclusive
inline constexpr std::uint64_t kVideoBytesLimit = 4'294'967'296;  // inclusive
inline constexpr std::uint64_t kVideosTotalLimit = 17'179'869'184;

struct HandoffDone {
  // This run removed the session folder: the end of the recording's life.
  bool finished = false;
  // The recording had nothing Gofa can take (no audio track): it was settled
  // here without a hand-off.
  bool settled_locally = false;
};

// One run over `folder` with the suite container (none when unknown).
tavro::support::Result<HandoffDone, HandoffError> run_handoff_job(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& container);

// Deletes the local recording: its tracks, the transcript, the folders
// video, share and context, `session.json`, then the folder when empty
// (finished only then). Disk when something that exists cannot go.
tavro::support::Result<HandoffDone, HandoffError> delete_local_recording(
    const SessionRecord& s, const std::filesystem::path& folder);

// ---- placement into the container ----

enum class Placement : std::uint8_t { Invalid = 0, BadSource = 1, Conflict = 2, Io = 3 };
HandoffError placement_error(Placement p);
using Placed = tavro::support::Result<void, Placement>;

// The folder `name` in `parent`, made when missing; Io when it cannot be made
// or what stands there is not a plain folder.
Placed ensure_package_dir(const std::filesystem::path& parent, std::string_view name);
// One file at `relative` ("/"-separated) below `package`: copied through a
// temporary and linked into place, never replacing; an identical file there
// counts as placed, a different one (or a folder or link) is a conflict.
Placed place_package_file(const std::filesystem::path& source, std::uint64_t expected_size,
                          const std::filesystem::path& package, std::string_view relative);
// `manifest.json`, written last; an existing one must hold an equal JSON value.
Placed write_package_manifest(const std::filesystem::path& package, std::string_view bytes);
// Both files hold the same bytes; none when one cannot be read.
std::optional<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- the manifests' checks ----

// Empty after trimming White_Space, or with White_Space at either end.
bool is_blank_or_padded(std::string_view text);
// An object whose every member name is in `names`.
bool has_only_fields(const nlohmann::json& value, std::span<const std::string_view> names);
// The text when it is a UUID in its lower-case hyphenated form of 36 characters.
std::optional<std::string> canonical_call_uuid(std::string_view text);
// The chat of a hand-off: the JSON array (its shape) and the same messages read.
bool check_call_chat(const nlohmann::json& array, std::span<const forms::CallChatMessage> messages);

// An attachment travelling with the package, at its path below "context/".
struct CarriedAttachment {
  std::string reference;
  std::uint64_t byte_count = 0;
};
std::vector<CarriedAttachment> carried_attachments(
    std::span<const forms::CallChatMessage> messages);

// The audio manifest of a captured session (formatVersion 4, tracks named
// audio/track-NN.wav, the session's videos, the chat clamped into the
// recording) as compact JSON after every check; Invalid otherwise.
tavro::support::Result<std::string, HandoffError> audio_package_manifest(const SessionRecord& s);

struct TranscriptPackage {
  std::string manifest;  // the transcript's canonical compact form
  std::vector<CarriedAttachment> attachments;
};
// `transcript.json` of the session folder checked and written again; Disk
// when it cannot be read, Invalid when it breaks a rule.
tavro::support::Result<TranscriptPackage, HandoffError> transcript_package(
    const std::filesystem::path& folder);

// "audio/track-01.wav", ..., "audio/track-101.wav".
std::string package_track_name(std::size_t number);

}  // namespace qev::app::recording
