/*
 * Writes the call audio and transcript manifests as JSON and reads them back, together with the
 * records nested in them. Writers append straight to the JsonWriter they are given and leave out
 * absent optional members instead of writing null. Readers go through read_record with a key list,
 * and their callbacks pick the field by the key's place in that list. Both public entry points end
 * in read_from, where read_any picks the reader for the record type. A new member needs the same
 * key in its writer, its shape and its callback.
 */
#include "qev/forms/call_manifests.hpp"

#include <functional>

#include "recording_read.hpp"
#include "section_write.hpp"

namespace qev::forms {

using impl::kI64Max;
using impl::kI64Min;
using impl::kU64Max;
using impl::PullReader;
using impl::read_list;
using impl::read_texts;
using impl::Shape;

JsonWriter& write_json(JsonWriter& w, const CallAudioTrack& t) {
  w.begin_object();
  w.key("file").string(t.file);
  w.key("speakerId").string(t.speaker_id);
  w.key("displayName").string(t.display_name);
  w.key("local").boolean(t.local);
  return w.end_object();
}

// The keys left out under a condition, "engagementId" and "videos", are the two that
// read_audio_manifest does not require, so what is written here can be read again.
JsonWriter& write_json(JsonWriter& w, const CallAudioManifest& m) {
  w.begin_object();
  w.key("formatVersion").i64(m.format_version);
  w.key("callUuid").string(m.call_uuid);
  w.key("startedAt").string(m.started_at);
  w.key("durationMs").i64(m.duration_ms);
  if (m.engagement_id) w.key("engagementId").string(*m.engagement_id);
  impl::list(w.key("tracks"), std::span(m.tracks),
             [](JsonWriter& w, const CallAudioTrack& t) { write_json(w, t); });
  // An empty list is dropped entirely, so after reading back, no videos and no "videos" key mean
  // the same.
  if (!m.videos.empty()) write_videos(w, m.videos);
  w.key("droppedChunks").u64(m.dropped_chunks);
  // This has no emptiness check like the one for videos, because the reader requires
  // "contextItems" even when there is nothing in it.
  write_chat_messages(w, "contextItems", std::span<const CallChatMessage>(m.context_items));
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const SpeakerRef& s) {
  w.begin_object();
  w.key("pubkey").string(s.pubkey);
  w.key("displayName").string(s.display_name);
  return w.end_object();
}

// The call id is spelled "callUUID" here but "callUuid" in the audio manifest. The two readers
// expect exactly these spellings, so the keys cannot be unified without breaking stored manifests.
JsonWriter& write_json(JsonWriter& w, const CallTranscriptManifest& m) {
  w.begin_object();
  if (m.format_version) w.key("formatVersion").i64(*m.format_version);
  w.key("callUUID").string(m.call_uuid);
  w.key("t0Iso").string(m.t0_iso);
  w.key("durationMs").i64(m.duration_ms);
  w.key("roomId").string(m.room_id);
  if (m.engagement_id) w.key("engagementId").string(*m.engagement_id);
  impl::text_list(w.key("consenters"), m.consenters);
  impl::list(w.key("speakers"), std::span(m.speakers),
             [](JsonWriter& w, const SpeakerRef& s) { write_json(w, s); });
  write_segments(w, m.segments);
  // The test is for presence, not for content: a list that is present but empty is still written,
  // which keeps it distinct from an absent one.
  if (m.chat_messages)
    write_chat_messages(w, "chatMessages", std::span<const CallChatMessage>(*m.chat_messages));
  return w.end_object();
}

namespace {

// Null gives an empty optional. A missing key never gets here, since the callback runs for members
// that are present, and the field then keeps its initial empty state.
std::optional<std::string> read_optional_text(PullReader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_string();
}

CallAudioTrack read_audio_track(PullReader& r) {
  static constexpr Shape<4> kShape{{"file", "speakerId", "displayName", "local"},
                                   {true, true, true, true}};
  auto shape = kShape.shape("struct CallAudioTrack", "struct CallAudioTrack with 4 elements");
  // The shape is built as a local copy because the static one is constant and this flag must be
  // set on it. With it, a key outside the four is refused instead of skipped.
  shape.deny_unknown = true;
  CallAudioTrack t;
  r.read_record(shape, [&](std::size_t i) {
    // Index 3 is the boolean "local"; 0, 1 and 2 are the texts in key order, with the last branch
    // taking "displayName".
    if (i == 3)
      t.local = r.read_bool();
    else
      (i == 0 ? t.file : i == 1 ? t.speaker_id : t.display_name) = r.read_string();
  });
  return t;
}

CallAudioManifest read_audio_manifest(PullReader& r) {
  // The second list runs parallel to the first: the two false entries, at places 4 and 6, belong
  // to "engagementId" and "videos". Inserting a key shifts the case numbers below as well.
  static constexpr Shape<9> kShape{
      {"formatVersion", "callUuid", "startedAt", "durationMs", "engagementId", "tracks", "videos",
       "droppedChunks", "contextItems"},
      {true, true, true, true, false, true, false, true, true}};
  auto shape = kShape.shape("struct CallAudioManifest", "struct CallAudioManifest with 9 elements");
  shape.deny_unknown = true;
  CallAudioManifest m;
  r.read_record(shape, [&](std::size_t i) {
    switch (i) {
      case 0:
        // The version is stored as read, over the whole signed 64-bit range; the check for known
        // versions exists just for transcripts.
        m.format_version = r.read_signed(kI64Min, kI64Max, "i64");
        break;
      case 1:
        m.call_uuid = r.read_string();
        break;
      case 2:
        m.started_at = r.read_string();
        break;
      case 3:
        m.duration_ms = r.read_signed(kI64Min, kI64Max, "i64");
        break;
      case 4:
        m.engagement_id = read_optional_text(r);
        break;
      case 5:
        m.tracks = read_list<CallAudioTrack>(r, read_audio_track);
        break;
      case 6:
        m.videos = read_list<CallVideo>(r, [](PullReader& r) { return impl::read_video(r); });
        break;
      case 7:
        m.dropped_chunks = r.read_unsigned(kU64Max, "u64");
        break;
      // With nine keys the default branch stands for index 8, "contextItems". A tenth key would
      // land here too unless it gets its own case.
      default:
        m.context_items = read_list<CallChatMessage>(r, impl::read_message);
        break;
    }
  });
  return m;
}

SpeakerRef read_speaker(PullReader& r) {
  static constexpr Shape<2> kShape{{"pubkey", "displayName"}, {true, true}};
  SpeakerRef s;
  r.read_record(kShape.shape("struct SpeakerRef", "struct SpeakerRef with 2 elements"),
                [&](std::size_t i) { (i == 0 ? s.pubkey : s.display_name) = r.read_string(); });
  return s;
}

// Places 0 and 1 are the signed times, and 2 to 4 are the texts. The callback splits on i < 2, so
// both times must stay in front.
TranscriptSegment read_segment(PullReader& r) {
  static constexpr Shape<5> kShape{{"startMs", "endMs", "text", "speakerId", "displayName"},
                                   {true, true, true, true, true}};
  TranscriptSegment s;
  r.read_record(
      kShape.shape("struct TranscriptSegment", "struct TranscriptSegment with 5 elements"),
      [&](std::size_t i) {
        if (i < 2)
          (i == 0 ? s.start_ms : s.end_ms) = r.read_signed(kI64Min, kI64Max, "i64");
        else
          (i == 2 ? s.text : i == 3 ? s.speaker_id : s.display_name) = r.read_string();
      });
  return s;
}

// Unlike the audio manifest this reader leaves deny_unknown alone, so a transcript with extra keys
// is still read. Three members may be missing: "formatVersion", "engagementId" and "chatMessages".
CallTranscriptManifest read_transcript_manifest(PullReader& r) {
  static constexpr Shape<10> kShape{
      {"formatVersion", "callUUID", "t0Iso", "durationMs", "roomId", "engagementId", "consenters",
       "speakers", "segments", "chatMessages"},
      {false, true, true, true, true, false, true, true, true, false}};
  CallTranscriptManifest m;
  r.read_record(kShape.shape("struct CallTranscriptManifest",
                             "struct CallTranscriptManifest with 10 elements"),
                [&](std::size_t i) {
                  switch (i) {
                    case 0:
                      // A null version counts as no version at all: the field stays empty and the
                      // writer later leaves the key out.
                      if (!r.take_null()) {
                        const auto v = r.read_signed(kI64Min, kI64Max, "i64");
                        // A version that is given must be 2 or 3. For 4 the reader is handed
                        // "unsupported transcript manifest version 4" as the data error. A format
                        // change has to extend this test, or its manifests are refused.
                        if (v != 2 && v != 3)
                          r.data("unsupported transcript manifest version " + std::to_string(v));
                        m.format_version = v;
                      }
                      break;
                    case 1:
                      m.call_uuid = r.read_string();
                      break;
                    case 2:
                      m.t0_iso = r.read_string();
                      break;
                    case 3:
                      m.duration_ms = r.read_signed(kI64Min, kI64Max, "i64");
                      break;
                    case 4:
                      m.room_id = r.read_string();
                      break;
                    case 5:
                      m.engagement_id = read_optional_text(r);
                      break;
                    case 6:
                      m.consenters = read_texts(r);
                      break;
                    case 7:
                      m.speakers = read_list<SpeakerRef>(r, read_speaker);
                      break;
                    case 8:
                      m.segments = read_list<TranscriptSegment>(r, read_segment);
                      break;
                    default:
                      // Null leaves the optional empty, while [] stores an empty list, matching
                      // the distinction the writer makes.
                      if (!r.take_null())
                        m.chat_messages = read_list<CallChatMessage>(r, impl::read_message);
                      break;
                  }
                });
  return m;
}

// Exactly one branch matches each record type instantiated below; the others are discarded at
// compile time. A type without a branch would reach the end with no value to return.
template <class T>
T read_any(PullReader& r) {
  if constexpr (std::same_as<T, CallAudioManifest>) return read_audio_manifest(r);
  if constexpr (std::same_as<T, CallAudioTrack>) return read_audio_track(r);
  if constexpr (std::same_as<T, CallVideo>) return impl::read_video(r);
  if constexpr (std::same_as<T, CallTranscriptManifest>) return read_transcript_manifest(r);
  if constexpr (std::same_as<T, SpeakerRef>) return read_speaker(r);
  if constexpr (std::same_as<T, TranscriptSegment>) return read_segment(r);
  if constexpr (std::same_as<T, CallChatMessage>) return impl::read_message(r);
  if constexpr (std::same_as<T, CallChatAttachment>) return impl::read_attachment(r);
}

// Shared by both entry points, so a record meets the same rules whether it comes as text or as a
// value. Of a failure, the message alone is passed on.
template <class T>
tavro::support::Result<T, std::string> read_from(std::string_view text,
                                                 tavro::support::JsonSource source) {
  auto read = tavro::support::run_reader<T>(text, read_any<T>, source);
  if (!read) return tavro::support::err(std::move(read).error().message);
  return std::move(read).value();
}

}  // namespace

template <CallRecord T>
tavro::support::Result<T, std::string> read_json_text(std::string_view text) {
  return read_from<T>(text, tavro::support::JsonSource::Text);
}

// The value is serialised and parsed again, which costs a second pass but spares a separate set of
// readers for parsed JSON. The source kind tells run_reader that the text stands for a value.
template <CallRecord T>
tavro::support::Result<T, std::string> read_json_value(const nlohmann::json& value) {
  return read_from<T>(value.dump(), tavro::support::JsonSource::Value);
}

// Instantiates both entry points for one type, as their bodies are in this source. A new record
// needs a line below and a branch in read_any.
#define QEV_CALL_RECORD(T)                                                             \
  template tavro::support::Result<T, std::string> read_json_text<T>(std::string_view); \
  template tavro::support::Result<T, std::string> read_json_value<T>(const nlohmann::json&);
QEV_CALL_RECORD(CallAudioManifest)
QEV_CALL_RECORD(CallAudioTrack)
QEV_CALL_RECORD(CallVideo)
QEV_CALL_RECORD(CallTranscriptManifest)
QEV_CALL_RECORD(SpeakerRef)
QEV_CALL_RECORD(TranscriptSegment)
QEV_CALL_RECORD(CallChatMessage)
QEV_CALL_RECORD(CallChatAttachment)
#undef QEV_CALL_RECORD

}  // namespace qev::forms
