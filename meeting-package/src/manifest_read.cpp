#include <array>

#include "qev/meeting_package/manifest.hpp"
#include "records_read.hpp"

namespace qev::meeting_package {

namespace impl {
namespace {

constexpr std::array<std::string_view, 14> kMeetingKeys{
    "title",     "appSource",    "startedAt", "endedAt",    "durationSeconds",
    "template",  "language",     "summaryModel", "createdAt", "status",
    "attendees", "interTrackOffsetMs", "seededSpeakerNames", "kind"};
constexpr std::array<bool, 14> kMeetingRequired{true, false, true,  false, false, true, false,
                                                false, true, true,  true,  true,  true, true};
constexpr RecordShape kMeetingShape{"struct PortableMeeting",
                                    "struct PortableMeeting with 14 elements", kMeetingKeys,
                                    kMeetingRequired};

constexpr std::array<std::string_view, 4> kSummaryKeys{"template", "markdown", "model",
                                                       "generatedAt"};
constexpr std::array<bool, 4> kSummaryRequired{true, true, true, true};
constexpr RecordShape kSummaryShape{"struct PortableSummary",
                                    "struct PortableSummary with 4 elements", kSummaryKeys,
                                    kSummaryRequired};

constexpr std::array<std::string_view, 10> kManifestKeys{
    "formatVersion", "meetingUUID", "exportedAt",  "meeting",     "transcript",
    "speakers",      "summary",     "actionItems", "screenshots", "contextItems"};
constexpr std::array<bool, 10> kManifestRequired{true, true, true, true, true,
                                                 true, false, true, true, false};
constexpr RecordShape kManifestShape{"struct MeetingPackageManifest",
                                     "struct MeetingPackageManifest with 10 elements",
                                     kManifestKeys, kManifestRequired};

std::optional<std::int64_t> read_optional_i64(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return read_i64(r);
}

PortableMeeting read_meeting(Reader& r, Keep keep) {
  PortableMeeting m;
  r.read_record(kMeetingShape, [&](std::size_t i) {
    switch (i) {
      case 0: m.title = r.read_string(); break;
      case 1: m.app_source = read_optional_string(r); break;
      case 2: m.started_at = read_iso_date(r); break;
      case 3: m.ended_at = read_optional_iso_date(r); break;
      case 4: m.duration_seconds = read_optional_i64(r); break;
      case 5: m.template_name = r.read_string(); break;
      case 6: m.language = read_optional_string(r); break;
      case 7: m.summary_model = read_optional_string(r); break;
      case 8: m.created_at = read_iso_date(r); break;
      case 9: m.status = read_meeting_status(r); break;
      case 10: m.attendees = read_strings(r, keep); break;
      case 11: m.inter_track_offset_ms = read_i64(r); break;
      case 12: m.seeded_speaker_names = read_strings(r, keep); break;
      default: m.kind = read_meeting_kind(r);
    }
  });
  return m;
}

PortableSummary read_summary(Reader& r) {
  PortableSummary s;
  r.read_record(kSummaryShape, [&](std::size_t i) {
    switch (i) {
      case 0: s.template_name = r.read_string(); break;
      case 1: s.markdown = r.read_string(); break;
      case 2: s.model = r.read_string(); break;
      default: s.generated_at = read_iso_date(r);
    }
  });
  return s;
}

// With Keep::Nothing only the members of the manifest and of its meeting
// that are no list stay; the lists and the summary are checked and dropped.
MeetingPackageManifest read_manifest(Reader& r, Keep keep) {
  MeetingPackageManifest m;
  r.read_record(kManifestShape, [&](std::size_t i) {
    switch (i) {
      case 0: m.format_version = read_i64(r); break;
      case 1: m.meeting_uuid = r.read_string(); break;
      case 2: m.exported_at = read_iso_date(r); break;
      case 3: m.meeting = read_meeting(r, keep); break;
      case 4: m.transcript = read_segments(r, keep); break;
      case 5: m.speakers = read_speakers(r, keep); break;
      case 6:
        if (r.take_null()) {
          m.summary.reset();
        } else {
          PortableSummary summary = read_summary(r);
          if (keep == Keep::All) m.summary = std::move(summary);
        }
        break;
      case 7: m.action_items = read_action_items(r, keep); break;
      case 8: m.screenshots = read_screenshots(r, keep); break;
      default: m.context_items = read_context_items(r, keep);
    }
  });
  return m;
}

}  // namespace
}  // namespace impl

tavro::support::Result<MeetingPackageManifest, DecodeError> decode_manifest(std::string_view bytes) {
  return impl::decode_whole<MeetingPackageManifest>(
      bytes, [](impl::Reader& r) { return impl::read_manifest(r, impl::Keep::All); });
}

tavro::support::Result<ManifestHead, DecodeError> check_manifest(std::string_view bytes) {
  return impl::decode_whole<ManifestHead>(bytes, [](impl::Reader& r) {
    MeetingPackageManifest m = impl::read_manifest(r, impl::Keep::Nothing);
    return ManifestHead{m.format_version, std::move(m.meeting_uuid), std::move(m.meeting.title)};
  });
}

}  // namespace qev::meeting_package
