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
#include "qev/forms/recording_records.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::recording {

using tavro::support::err;
using Json = nlohmann::json;
using forms::JsonWriter;

namespace {

constexpr std::array<std::string_view, 8> kMessageFields = {
    "id", "timestampMs", "sentAt", "senderId", "senderName", "text", "links", "attachments"};
constexpr std::array<std::string_view, 5> kAttachmentFields = {
    "id", "payloadReference", "originalName", "mediaType", "byteCount"};
constexpr std::array<std::string_view, 9> kAudioFields = {
    "formatVersion", "callUuid", "startedAt",     "durationMs",  "engagementId",
    "tracks",        "videos",   "droppedChunks", "contextItems"};
constexpr std::array<std::string_view, 4> kAudioTrackFields = {"file", "speakerId", "displayName",
                                                               "local"};
constexpr std::array<std::string_view, 3> kVideoFields = {"file", "displayName", "startedAt"};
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

const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> i64_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A chat message as the forms write it; none when a member has the wrong type.
std::optional<forms::CallChatMessage> message_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  forms::CallChatMessage m;
  auto id = string_member(v, "id");
  auto sent = string_member(v, "sentAt");
  auto sender = string_member(v, "senderId");
  auto name = string_member(v, "senderName");
  auto text = string_member(v, "text");
  auto links = texts(member(v, "links"));
  const Json* stamp = member(v, "timestampMs");
  const Json* attachments = member(v, "attachments");
  if (!id || !sent || !sender || !name || !text || !links || !stamp || !attachments ||
      !attachments->is_array() || !stamp->is_number_integer() || stamp->get<std::int64_t>() < 0)
    return std::nullopt;
  m.id = std::move(*id);
  m.timestamp_ms = stamp->get<std::uint64_t>();
  m.sent_at = std::move(*sent);
  m.sender_id = std::move(*sender);
  m.sender_name = std::move(*name);
  m.text = std::move(*text);
  m.links = std::move(*links);
  for (const auto& a : *attachments) {
    if (!a.is_object()) return std::nullopt;
    forms::CallChatAttachment out;
    auto aid = string_member(a, "id");
    auto reference = string_member(a, "payloadReference");
    auto original = string_member(a, "originalName");
    if (!aid || !reference || !original) return std::nullopt;
    out.id = std::move(*aid);
    out.payload_reference = std::move(*reference);
    out.original_name = std::move(*original);
    if (const Json* t = member(a, "mediaType"); t && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      out.media_type = t->get<std::string>();
    }
    if (const Json* n = member(a, "byteCount"); n && !n->is_null()) {
      if (!n->is_number_integer()) return std::nullopt;
      // Above 2^63 - 1 it cannot be held: the chat check refuses it anyway.
      if (n->is_number_unsigned() &&
          n->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      out.byte_count = n->get<std::int64_t>();
    }
    m.attachments.push_back(std::move(out));
  }
  return m;
}

std::optional<std::vector<forms::CallChatMessage>> messages_from_json(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<forms::CallChatMessage> out;
  for (const auto& v : array) {
    auto m = message_from_json(v);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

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
  if (text.empty() || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

tavro::support::Result<std::string, HandoffError> finished_text(JsonWriter& w) {
  auto text = forms::finish(w);
  if (!text || text->size() > kManifestBytesLimit) return err(HandoffError::Invalid);
  return std::move(text).value();
}

}  // namespace

bool is_blank_or_padded(std::string_view text) {
  const auto trimmed = tavro::support::trim_white_space(text);
  return trimmed.empty() || trimmed.size() != text.size();
}

bool has_only_fields(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_object()) return false;
  for (const auto& [key, v] : value.items())
    if (std::find(names.begin(), names.end(), key) == names.end()) return false;
  return true;
}

std::optional<std::string> canonical_call_uuid(std::string_view text) {
  const auto parsed = proto::Uuid::parse(text);
  if (!parsed || parsed->to_string() != text) return std::nullopt;
  return std::string(text);
}

bool check_call_chat(const Json& array, std::span<const forms::CallChatMessage> messages) {
  if (!array.is_array() || array.size() != messages.size()) return false;
  for (const auto& m : array) {
    const Json* attachments = member(m, "attachments");
    if (!has_only_fields(m, kMessageFields) || !attachments || !attachments->is_array())
      return false;
    for (const auto& a : *attachments)
      if (!has_only_fields(a, kAttachmentFields)) return false;
  }
  std::set<std::string_view> references;
  std::set<std::string_view> ids;
  for (const auto& m : messages) {
    for (const auto& a : m.attachments) {
      const auto& r = a.payload_reference;
      if (r.size() <= 7 || !r.starts_with("context/") || r.find(':') != std::string::npos)
        return false;
      if (is_blank(a.id) || !a.byte_count || *a.byte_count < 0) return false;
      if (!references.insert(r).second) return false;
    }
    if (is_blank_or_padded(m.id) || !ids.insert(m.id).second) return false;
    if (!core::is_rfc3339_timestamp(m.sent_at)) return false;
    if (is_blank(m.text) && m.links.empty()) return false;
    std::set<std::string_view> links;
    for (const auto& link : m.links) {
      if (!starts_with_ignoring_case(link, "http:") && !starts_with_ignoring_case(link, "https:"))
        return false;
      if (tavro::support::contains_white_space(link) || !links.insert(link).second) return false;
    }
  }
  // An id made of another message's id, ":link:" and a number belongs to that message.
  for (const auto& m : messages) {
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

std::string package_track_name(std::size_t number) {
  return fmt::format("audio/track-{:02}.wav", number);
}

tavro::support::Result<std::string, HandoffError> audio_package_manifest(const SessionRecord& s) {
  if (!s.duration_ms) return err(HandoffError::Invalid);
  std::vector<forms::CallChatMessage> chat = s.chat;
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.duration_ms, 0));
  for (auto& m : chat) m.timestamp_ms = std::min(m.timestamp_ms, limit);

  core::CallAudioManifest checked;
  checked.duration_ms = *s.duration_ms;
  checked.started_at = s.t0_iso;
  checked.videos = s.videos;
  checked.context_items = chat;
  JsonWriter w(4096);
  w.begin_object();
  w.key("formatVersion").u64(4);
  w.key("callUuid").string(s.call_uuid);
  w.key("startedAt").string(s.t0_iso);
  w.key("durationMs").i64(*s.duration_ms);
  w.key("tracks").begin_array();
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const auto& t = s.tracks[i];
    const std::string file = package_track_name(i + 1);
    checked.tracks.push_back({file, t.pubkey, t.display_name});
    w.begin_object();
    w.key("file").string(file);
    w.key("speakerId").string(t.pubkey);
    w.key("displayName").string(t.display_name);
    w.key("local").boolean(t.local);
    w.end_object();
  }
  w.end_array();
  if (!s.videos.empty()) forms::write_videos(w, s.videos);
  w.key("droppedChunks").u64(s.dropped_chunks);
  forms::write_chat_messages(w, "contextItems", std::span<const forms::CallChatMessage>(chat));
  w.end_object();
  if (!checked.validate()) return err(HandoffError::Invalid);
  auto text = finished_text(w);
  if (!text) return text;

  // The written form read back: only its own members, and it checks again.
  const Json v = Json::parse(*text, nullptr, false);
  if (!has_only_fields(v, kAudioFields)) return err(HandoffError::Invalid);
  const Json* tracks = member(v, "tracks");
  const Json* videos = member(v, "videos");
  const Json* context = member(v, "contextItems");
  const Json* version = member(v, "formatVersion");
  if (!tracks || !tracks->is_array() || !context || !version || !version->is_number_integer() ||
      version->get<std::int64_t>() != 4)
    return err(HandoffError::Invalid);
  if (videos && !videos->is_array()) return err(HandoffError::Invalid);
  core::CallAudioManifest back;
  back.duration_ms = i64_member(v, "durationMs").value_or(-1);
  back.started_at = string_member(v, "startedAt").value_or("");
  for (const auto& t : *tracks) {
    if (!has_only_fields(t, kAudioTrackFields)) return err(HandoffError::Invalid);
    back.tracks.push_back({string_member(t, "file").value_or(""),
                           string_member(t, "speakerId").value_or(""),
                           string_member(t, "displayName").value_or("")});
  }
  if (videos)
    for (const auto& e : *videos) {
      if (!has_only_fields(e, kVideoFields)) return err(HandoffError::Invalid);
      back.videos.push_back({string_member(e, "file").value_or(""),
                             string_member(e, "displayName").value_or(""),
                             string_member(e, "startedAt").value_or("")});
    }
  auto messages = messages_from_json(*context);
  if (!messages) return err(HandoffError::Invalid);
  back.context_items = *messages;
  if (!back.validate() || !core::is_rfc3339_timestamp(back.started_at) ||
      !check_call_chat(*context, *messages) ||
      !canonical_call_uuid(string_member(v, "callUuid").value_or("")))
    return err(HandoffError::Invalid);
  return text;
}

tavro::support::Result<TranscriptPackage, HandoffError> transcript_package(
    const std::filesystem::path& folder) {
  const auto path = folder / kTranscriptName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(HandoffError::Disk);
  if (!S_ISREG(st.st_mode)) return err(HandoffError::Invalid);
  if (static_cast<std::uintmax_t>(st.st_size) > kTranscriptReadLimit)
    return err(HandoffError::Invalid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(HandoffError::Disk);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return err(HandoffError::Disk);
  const Json v = Json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !has_only_fields(v, kTranscriptFields)) return err(HandoffError::Invalid);
  const Json* speakers = member(v, "speakers");
  const Json* segments = member(v, "segments");
  const Json* chat = member(v, "chatMessages");
  if (!speakers || !speakers->is_array() || !segments || !segments->is_array() || !chat)
    return err(HandoffError::Invalid);

  core::CallTranscriptManifest t;
  if (i64_member(v, "formatVersion") != 3) return err(HandoffError::Invalid);
  t.format_version = 3;
  auto call = string_member(v, "callUUID");
  auto t0 = string_member(v, "t0Iso");
  auto duration = i64_member(v, "durationMs");
  auto room = string_member(v, "roomId");
  auto consenters = texts(member(v, "consenters"));
  std::optional<std::string> engagement;
  if (const Json* e = member(v, "engagementId"); e && !e->is_null()) {
    if (!e->is_string()) return err(HandoffError::Invalid);
    engagement = e->get<std::string>();
  }
  if (!call || !t0 || !duration || !room || !consenters) return err(HandoffError::Invalid);
  t.t0_iso = *t0;
  t.duration_ms = *duration;
  struct Speaker {
    std::string pubkey, name;
  };
  std::vector<Speaker> speaker_list;
  for (const auto& s : *speakers) {
    if (!has_only_fields(s, kSpeakerFields)) return err(HandoffError::Invalid);
    auto key = string_member(s, "pubkey");
    auto name = string_member(s, "displayName");
    if (!key || !name) return err(HandoffError::Invalid);
    speaker_list.push_back({std::move(*key), std::move(*name)});
  }
  for (const auto& s : *segments) {
    if (!has_only_fields(s, kSegmentFields)) return err(HandoffError::Invalid);
    auto start = i64_member(s, "startMs");
    auto end = i64_member(s, "endMs");
    auto text = string_member(s, "text");
    auto speaker = string_member(s, "speakerId");
    auto name = string_member(s, "displayName");
    if (!start || !end || !text || !speaker || !name) return err(HandoffError::Invalid);
    t.segments.push_back({*start, *end, std::move(*text), std::move(*speaker), std::move(*name)});
  }
  auto messages = messages_from_json(*chat);
  if (!messages) return err(HandoffError::Invalid);
  t.chat_messages = *messages;
  if (!t.validate() || !core::is_rfc3339_timestamp(t.t0_iso) ||
      !check_call_chat(*chat, *messages) || !canonical_call_uuid(*call))
    return err(HandoffError::Invalid);

  JsonWriter w(bytes.size() + 256);
  w.begin_object();
  w.key("formatVersion").u64(3);
  w.key("callUUID").string(*call);
  w.key("t0Iso").string(t.t0_iso);
  w.key("durationMs").i64(t.duration_ms);
  w.key("roomId").string(*room);
  if (engagement) w.key("engagementId").string(*engagement);
  w.key("consenters").begin_array();
  for (const auto& c : *consenters) w.string(c);
  w.end_array();
  w.key("speakers").begin_array();
  for (const auto& s : speaker_list)
    w.begin_object().key("pubkey").string(s.pubkey).key("displayName").string(s.name).end_object();
  w.end_array();
  forms::write_segments(w, t.segments);
  forms::write_chat_messages(w, "chatMessages", t.chat_messages);
  w.end_object();
  auto text = finished_text(w);
  if (!text) return err(text.error());
  return TranscriptPackage{std::move(text).value(), carried_attachments(*t.chat_messages)};
}

}  // namespace qev::app::recording
