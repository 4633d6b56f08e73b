#include "qev/core/handoff_manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ascii.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using impl::is_ascii_digit;

using tavro::support::err;
using tavro::support::Ok;
using K = ManifestErrorKind;
using Check = tavro::support::Result<void, ManifestError>;

constexpr std::size_t kMaxTracks = 64;
constexpr std::size_t kMaxScreenRecordings = 32;

int number_at(std::string_view s, std::size_t pos, std::size_t len) {
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "audio/" name ".wav": at least 11 bytes, no "." right after the prefix,
// no "/", ":", "\" or NUL from the name on.
bool is_package_file(std::string_view file, std::string_view prefix, std::string_view suffix) {
  if (file.size() < prefix.size() + 1 + suffix.size()) return false;
  if (!file.starts_with(prefix) || !file.ends_with(suffix)) return false;
  const auto name = file.substr(prefix.size());
  if (name.front() == '.') return false;
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

bool is_blank(std::string_view text) {
  return tavro::support::trim_white_space(text).empty();
}

bool file_seen_before(const auto& items, std::size_t index) {
  for (std::size_t j = 0; j < index; ++j)
    if (items[j].file == items[index].file) return true;
  return false;
}

Check check_chat_messages(const std::vector<CallChatMessage>& messages, std::int64_t duration_ms) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // duration_ms is known to be non-negative here.
    if (m.timestamp_ms < 0 || m.timestamp_ms > duration_ms)
      return err(ManifestError{K::ChatMessageOutOfRange, i});
    if (!is_rfc3339_timestamp(m.sent_at)) return err(ManifestError{K::ChatMessageBadTime, i});
    for (const auto& a : m.attachments)
      if (!is_safe_context_path(a.payload_reference))
        return err(ManifestError{K::UnsafeAttachmentPath, 0});
  }
  return Ok{};
}

}  // namespace

std::string ManifestError::text() const {
  switch (kind) {
    case K::TrackCount:
      return "the hand-off must carry 1 to 64 tracks";
    case K::Track:
      return fmt::format("track {} is invalid", number);
    case K::ScreenRecordingCount:
      return "the hand-off may carry at most 32 screen recordings";
    case K::ScreenRecording:
      return fmt::format("screen recording {} is invalid", number);
    case K::UnsupportedVersion:
      return fmt::format("unsupported transcript manifest version {}", number);
    case K::NegativeDuration:
      return "duration must be non-negative";
    case K::BadStartTime:
      return "t0Iso must be RFC 3339";
    case K::SegmentOutOfRange:
      return fmt::format("segment {} is outside the call time range", number);
    case K::ChatMessageOutOfRange:
      return fmt::format("chat message {} is outside the call time range", number);
    case K::ChatMessageBadTime:
      return fmt::format("chat message {} sentAt must be RFC 3339", number);
    case K::UnsafeAttachmentPath:
      return "attachment path must be a safe relative context path";
  }
  return "invalid manifest";
}

bool is_rfc3339_timestamp(std::string_view s) {
  if (s.size() < 20) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_ascii_digit(s[i])) return false;
  const int year = number_at(s, 0, 4), month = number_at(s, 5, 2), day = number_at(s, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (number_at(s, 11, 2) > 23 || number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60)
    return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && is_ascii_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  const auto zone = s.substr(pos);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  if (!all_digits(zone.substr(1, 2)) || !all_digits(zone.substr(4, 2))) return false;
  return number_at(zone, 1, 2) <= 23 && number_at(zone, 4, 2) <= 59;
}

bool is_safe_context_path(std::string_view s) {
  if (s.starts_with('/')) return false;
  if (s.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  const auto slash = s.find('/');
  if (s.substr(0, slash) != "context" || slash == std::string_view::npos) return false;
  std::string_view rest = s.substr(slash + 1);
  std::size_t parts = 0;
  while (true) {
    const auto next = rest.find('/');
    const auto part = rest.substr(0, next);
    if (part.empty() || part == "." || part == "..") return false;
    ++parts;
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return parts >= 2;
}

Check CallTranscriptManifest::validate() const {
  if (format_version && *format_version != 2 && *format_version != 3)
    return err(ManifestError{K::UnsupportedVersion, static_cast<std::uint64_t>(*format_version)});
  if (duration_ms < 0) return err(ManifestError{K::NegativeDuration, 0});
  if (!is_rfc3339_timestamp(t0_iso)) return err(ManifestError{K::BadStartTime, 0});
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (seg.start_ms < 0 || seg.start_ms > seg.end_ms || seg.end_ms > duration_ms)
      return err(ManifestError{K::SegmentOutOfRange, i});
  }
  if (chat_messages) return check_chat_messages(*chat_messages, duration_ms);
  return Ok{};
}

Check CallAudioManifest::validate() const {
  if (format_version != 4)
    return err(ManifestError{K::UnsupportedVersion, static_cast<std::uint64_t>(format_version)});
  if (duration_ms < 0) return err(ManifestError{K::NegativeDuration, 0});
  if (!is_rfc3339_timestamp(started_at)) return err(ManifestError{K::BadStartTime, 0});
  if (tracks.empty() || tracks.size() > kMaxTracks) return err(ManifestError{K::TrackCount, 0});
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (!is_package_file(t.file, "audio/", ".wav") || file_seen_before(tracks, i) ||
        is_blank(t.speaker_id) || is_blank(t.display_name))
      return err(ManifestError{K::Track, i});
  }
  if (videos.size() > kMaxScreenRecordings) return err(ManifestError{K::ScreenRecordingCount, 0});
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto& v = videos[i];
    if (!is_package_file(v.file, "video/", ".mp4") || file_seen_before(videos, i) ||
        is_blank(v.display_name) || !is_rfc3339_timestamp(v.started_at))
      return err(ManifestError{K::ScreenRecording, i});
  }
  return check_chat_messages(context_items, duration_ms);
}

}  // namespace qev::core
