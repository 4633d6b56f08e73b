#pragma once
// Checks of the two manifests that travel with a recorded call handed to the
// meeting-notes application: supported version, times inside the call, valid
// RFC 3339 timestamps and file references that cannot leave the package.
// The records hold the fields the checks read; their full JSON forms belong
// to the application's data forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::core {

enum class ManifestErrorKind : std::uint8_t {
  TrackCount,
  Track,
  ScreenRecordingCount,
  ScreenRecording,
  UnsupportedVersion,
  NegativeDuration,
  BadStartTime,
  SegmentOutOfRange,
  ChatMessageOutOfRange,
  ChatMessageBadTime,
  UnsafeAttachmentPath,
};

struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::TrackCount;
  std::uint64_t number = 0;  // index or version, where the kind carries one
  // "track 3 is invalid", "unsupported transcript manifest version 1", ...
  std::string text() const;
  bool operator==(const ManifestError&) const = default;
};

// The records below are written in their JSON member order by the forms
// library; the members the checks read come first.
struct TranscriptSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::string speaker_id;
  std::string display_name;
};

struct CallChatAttachment {
  std::string payload_reference;
  std::string id;
  std::string original_name;
  std::optional<std::string> media_type;   // left out of the JSON when absent
  std::optional<std::int64_t> byte_count;  // left out of the JSON when absent
};

struct CallChatMessage {
  std::int64_t timestamp_ms = 0;
  std::string sent_at;
  std::vector<CallChatAttachment> attachments;
  std::string id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::vector<std::string> links;
};

struct SpeakerRef {
  std::string pubkey;
  std::string display_name;
  bool operator==(const SpeakerRef&) const = default;
};

struct CallTranscriptManifest {
  std::optional<std::int64_t> format_version;
  std::int64_t duration_ms = 0;
  std::string t0_iso;
  std::vector<TranscriptSegment> segments;
  std::optional<std::vector<CallChatMessage>> chat_messages;
  std::string call_uuid;
  std::string room_id;
  std::optional<std::string> engagement_id;
  std::vector<std::string> consenters;
  std::vector<SpeakerRef> speakers;

  // Nothing, or the first failure.
  tavro::support::Result<void, ManifestError> validate() const;
};

struct CallAudioTrack {
  std::string file;
  std::string speaker_id;
  std::string display_name;
  bool local = false;
};

struct CallVideo {
  std::string file;
  std::string display_name;
  std::string started_at;
};

struct CallAudioManifest {
  std::int64_t format_version = 4;
  std::int64_t duration_ms = 0;
  std::string started_at;
  std::vector<CallAudioTrack> tracks;
  std::vector<CallVideo> videos;
  std::vector<CallChatMessage> context_items;
  std::string call_uuid;
  std::optional<std::string> engagement_id;
  std::uint64_t dropped_chunks = 0;

  tavro::support::Result<void, ManifestError> validate() const;
};

// YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
bool is_rfc3339_timestamp(std::string_view text);
// "context/" followed by at least two non-empty segments, none "." or "..".
bool is_safe_context_path(std::string_view text);

}  // namespace qev::core
