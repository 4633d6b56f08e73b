#pragma once
// "manifest.json" of a meeting package and its strict decoding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/meeting_package/records.hpp"
#include "tavro/support/result.hpp"

namespace qev::meeting_package {

struct PortableMeeting {
  std::string title;
  std::optional<std::string> app_source;
  Instant started_at{};
  std::optional<Instant> ended_at;
  std::optional<std::int64_t> duration_seconds;
  std::string template_name;  // member "template"
  std::optional<std::string> language;
  std::optional<std::string> summary_model;
  Instant created_at{};
  PortableMeetingStatus status = PortableMeetingStatus::Processing;
  std::vector<std::string> attendees;
  std::int64_t inter_track_offset_ms = 0;
  std::vector<std::string> seeded_speaker_names;
  PortableMeetingKind kind = PortableMeetingKind::Meeting;
  friend bool operator==(const PortableMeeting&, const PortableMeeting&) = default;
};

struct PortableSummary {
  std::string template_name;  // member "template"
  std::string markdown;
  std::string model;
  Instant generated_at{};
  friend bool operator==(const PortableSummary&, const PortableSummary&) = default;
};

struct MeetingPackageManifest {
  std::int64_t format_version = 0;
  std::string meeting_uuid;
  Instant exported_at{};
  PortableMeeting meeting;
  std::vector<PortableSegment> transcript;
  std::vector<PortableSpeaker> speakers;
  std::optional<PortableSummary> summary;
  std::vector<PortableActionItem> action_items;
  std::vector<PortableScreenshot> screenshots;
  std::vector<PortableContextItem> context_items;
  friend bool operator==(const MeetingPackageManifest&, const MeetingPackageManifest&) = default;
};

// Why a manifest did not decode: the reader's message and where it stopped.
struct DecodeError {
  std::string message;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 1 (0 before the first byte of a line)
};

// Decodes the whole document: exactly one value with white space around it.
// Holds every record: a manifest of many small records takes many times its
// own size (a 16 MiB one of empty strings or words some 170 to 380 MiB), so
// opening a package checks it with check_manifest instead.
tavro::support::Result<MeetingPackageManifest, DecodeError> decode_manifest(std::string_view bytes);

// What opening a package keeps of its manifest.
struct ManifestHead {
  std::int64_t format_version = 0;
  std::string meeting_uuid;
  std::string title;  // of the meeting
  friend bool operator==(const ManifestHead&, const ManifestHead&) = default;
};

// Checks the whole document by the rules of decode_manifest, failing where it
// fails, but drops every list and the summary as they are read: memory for
// the text, the kept strings and one record, whatever the shape of the lists.
tavro::support::Result<ManifestHead, DecodeError> check_manifest(std::string_view bytes);

}  // namespace qev::meeting_package
