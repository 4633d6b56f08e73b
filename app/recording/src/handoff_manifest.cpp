// The two manifests a hand-off package carries: the audio manifest built from
// a captured session, and a session's transcript checked and written again in
// its canonical form; the checks of their chat shared by both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "qev/app/recording/handoff_job.hpp"
#include "qev/core/handoff_manifest.hpp"
#include "qev/forms/call_manifests.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::recording {

using tavro::support::err;
using Json = nlohmann::json;

namespace {

// These lists are complete: has_only_fields refuses an object with a name outside its list, so a
// new member of the format must be added here too.
constexpr std::array<std::string_view, 8> kMessageFields = {
    "id", "timestampMs", "sentAt", "senderId", "senderName", "text", "links", "attachments"};
constexpr std::array<std::string_view, 5> kAttachmentFields = {
    "id", "payloadReference", "originalName", "mediaType", "byteCount"};
constexpr std::array<std::string_view, 10> kTranscriptFields = {
    "formatVersion", "callUUID",   "t0Iso",    "durationMs", "roomId",
    "engagementId",  "consenters", "speakers", "segments",   "chatMessages"};
constexpr std::array<std::string_view, 2> kSpeakerFields = {"pubkey", "displayName"};
constexpr std::array<std::string_view, 5> kSegmentFields = {"startMs", "endMs", "text", "speakerId",
                                                            "displayName"};
// A transcript larger than this is not read at all.
constexpr std::uintmax_t kTranscriptReadLimit = 4 * kManifestBytesLimit;

bool is_blank(std::string_view text) {
  return tavro::support::trim_white_space(text).empty();
}

// find gives the end for a value that is not an object, so callers may ask before they have
// checked the type; they get null, as for an absent member.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The prefix must be given in lower case, since only the text is folded, and only the letters A to
// Z: "HTTPS:" matches "https:".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A decimal number of at least 1, without sign or leading zeros.
bool positive_decimal(std::string_view text) {
  // "1" and "10" pass; "0", "07" and "+1" do not.
  if (text.empty() || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Stricter than is_blank: text with white space at either end is refused as well, as ids need it.
bool is_blank_or_padded(std::string_view text) {
  const auto trimmed = tavro::support::trim_white_space(text);
  return trimmed.empty() || trimmed.size() != text.size();
}

// Checks only for names too many. An empty object passes, so required members have to be asked for
// separately.
bool has_only_fields(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_object()) return false;
  for (const auto& [key, v] : value.items())
    if (std::find(names.begin(), names.end(), key) == names.end()) return false;
  return true;
}

std::optional<std::string> canonical_call_uuid(std::string_view text) {
  const auto parsed = proto::Uuid::parse(text);
  // Writing the parsed value out again and comparing leaves one accepted spelling for each UUID;
  // any other form the parser may take is refused.
  if (!parsed || parsed->to_string() != text) return std::nullopt;
  return std::string(text);
}

// Needs the same chat twice: the raw JSON shows unknown members, which the typed messages cannot
// show, and the typed messages carry the values to check.
bool check_call_chat(const Json& array, std::span<const forms::CallChatMessage> messages) {
  if (!array.is_array() || array.size() != messages.size()) return false;
  for (const auto& m : array) {
    const Json* attachments = member(m, "attachments");
    if (!has_only_fields(m, kMessageFields) || !attachments || !attachments->is_array())
      return false;
    for (const auto& a : *attachments)
      if (!has_only_fields(a, kAttachmentFields)) return false;
  }
  // The sets hold views into messages, which outlives them, so nothing is copied.
  std::set<std::string_view> references;
  std::set<std::string_view> ids;
  for (const auto& m : messages) {
    for (const auto& a : m.attachments) {
      const auto& r = a.payload_reference;
      if (r.size() <= 7 || !r.starts_with("context/") || r.find(':') != std::string::npos)
        return false;
      // A byte count must be present here, which is why the fallback to 0 in carried_attachments
      // is not used for a chat that passed.
      if (is_blank(a.id) || !a.byte_count || *a.byte_count < 0) return false;
      // Unique across the whole chat, not just within a message, because every reference becomes a
      // file name in the same package.
      if (!references.insert(r).second) return false;
    }
    if (is_blank_or_padded(m.id) || !ids.insert(m.id).second) return false;
    if (!core::is_rfc3339_timestamp(m.sent_at)) return false;
    // Attachments alone do not make a message; it needs some text or at least one link.
    if (is_blank(m.text) && m.links.empty()) return false;
    std::set<std::string_view> links;
    for (const auto& link : m.links) {
      if (!starts_with_ignoring_case(link, "http:") && !starts_with_ignoring_case(link, "https:"))
        return false;
      // A link may come back in another message, but not twice in the same one.
      if (tavro::support::contains_white_space(link) || !links.insert(link).second) return false;
    }
  }
  // An id made of another message's id, ":link:" and a number belongs to that message.
  for (const auto& m : messages) {
    // With a message "a" in the chat, "a:link:2" is refused, while "a:link:0" and "a:link:x" may
    // stay. This takes a second pass because "a" may come later than the id derived from it. The 6
    // is the length of ":link:".
    const auto at = m.id.find(":link:");
    if (at == std::string::npos) continue;
    if (positive_decimal(std::string_view(m.id).substr(at + 6)) && ids.contains(m.id.substr(0, at)))
      return false;
  }
  return true;
}

std::vector<CarriedAttachment> carried_attachments(
    std::span<const forms::CallChatMessage> messages) {
  std::vector<CarriedAttachment> out;
  for (const auto& m : messages)
    for (const auto& a : m.attachments)
      out.push_back({a.payload_reference, static_cast<std::uint64_t>(a.byte_count.value_or(0))});
  return out;
}

// Two digits are the minimum, not a limit: 1 gives "audio/track-01.wav", 100 gives
// "audio/track-100.wav".
std::string package_track_name(std::size_t number) {
  return fmt::format("audio/track-{:02}.wav", number);
}

tavro::support::Result<std::string, HandoffError> audio_package_manifest(const SessionRecord& s) {
  // A duration is required, since the manifest states it and the chat's times are bounded by it.
  if (!s.duration_ms) return err(HandoffError::Invalid);
  core::CallAudioManifest m;
  m.call_uuid = s.call_uuid;
  m.started_at = s.t0_iso;
  m.duration_ms = *s.duration_ms;
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto& t = s.tracks[i];
    m.tracks.push_back({package_track_name(i + 1), t.pubkey, t.display_name, t.local});
  }
  m.videos = s.videos;
  m.dropped_chunks = s.dropped_chunks;
  m.context_items = s.chat;
  // clamp needs its upper bound to be no lower than 0, even if the duration is negative. In a call
  // of 5'000 ms, a message at 7'000 moves to 5'000 and one at -20 to 0.
  const std::int64_t limit = std::max<std::int64_t>(*s.duration_ms, 0);
  for (auto& c : m.context_items)
    c.timestamp_ms = std::clamp<std::int64_t>(c.timestamp_ms, 0, limit);
  if (!m.validate()) return err(HandoffError::Invalid);
  auto written = forms::compact_json(m);
  if (!written || written->size() > kManifestBytesLimit) return err(HandoffError::Invalid);
  std::string text = std::move(written).value();

  // The written form read back (its reader refuses unknown members), and it checks again.
  const Json v = Json::parse(text, nullptr, false);
  // The parse above does not throw; broken text gives a value that is no object, so context stays
  // null and the manifest is refused below.
  auto back = forms::read_json_text<core::CallAudioManifest>(text);
  const Json* context = v.is_object() ? member(v, "contextItems") : nullptr;
  if (!back || !context || back->format_version != 4 || !back->validate() ||
      !core::is_rfc3339_timestamp(back->started_at) ||
      !check_call_chat(*context, back->context_items) || !canonical_call_uuid(back->call_uuid))
    return err(HandoffError::Invalid);
  return text;
}

tavro::support::Result<TranscriptPackage, HandoffError> transcript_package(
    const std::filesystem::path& folder) {
  // The two outcomes differ for the caller: a file refused for what it is counts as invalid, any
  // other failure to read it as a disk error.
  auto file = tavro::support::read_file(folder / kTranscriptName, kTranscriptReadLimit);
  if (!file)
    return err(tavro::support::refused_as_file(file.error()) ? HandoffError::Invalid
                                                             : HandoffError::Disk);
  const std::string& bytes = *file;
  const Json v = Json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !has_only_fields(v, kTranscriptFields)) return err(HandoffError::Invalid);
  const Json* speakers = member(v, "speakers");
  const Json* segments = member(v, "segments");
  const Json* chat = member(v, "chatMessages");
  if (!speakers || !speakers->is_array() || !segments || !segments->is_array() || !chat)
    return err(HandoffError::Invalid);

  // Every member is known and typed as the forms read it; only version 3 is carried.
  for (const auto& sp : *speakers)
    if (!has_only_fields(sp, kSpeakerFields)) return err(HandoffError::Invalid);
  for (const auto& sg : *segments)
    if (!has_only_fields(sg, kSegmentFields)) return err(HandoffError::Invalid);
  auto read = forms::read_json_text<core::CallTranscriptManifest>(bytes);
  // The chat is optional in the typed form but required here, and the code below dereferences it
  // without asking again.
  if (!read || read->format_version != 3 || !read->chat_messages) return err(HandoffError::Invalid);
  core::CallTranscriptManifest t = std::move(read).value();
  // chat points into v, which was parsed separately, so it remains valid after read has been moved
  // from.
  if (!t.validate() || !core::is_rfc3339_timestamp(t.t0_iso) ||
      !check_call_chat(*chat, *t.chat_messages) || !canonical_call_uuid(t.call_uuid))
    return err(HandoffError::Invalid);

  // Written anew from the checked values, so the file's own spacing is not carried over. The size
  // limit applies to this text, which is why a larger file may be read first.
  auto written = forms::compact_json(t);
  if (!written || written->size() > kManifestBytesLimit) return err(HandoffError::Invalid);
  // The attachments come from the same checked transcript as the text, so the files placed match
  // the ones it names.
  return TranscriptPackage{std::move(written).value(), carried_attachments(*t.chat_messages)};
}

}  // namespace qev::app::recording
