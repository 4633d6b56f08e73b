/*
 * Writes the recording records as JSON. The write_json overloads each write one complete object
 * and return the writer, while the functions with a write_ prefix and a longer name add a key and
 * its value to an object the caller has already opened. The list writers among them go through
 * member_list, which calls write_json for each item.
 */
#include "qev/forms/recording_records.hpp"

#include "section_write.hpp"

namespace qev::forms {

JsonWriter& write_json(JsonWriter& w, const CallChatAttachment& a) {
  w.begin_object();
  w.key("id").string(a.id);
  w.key("payloadReference").string(a.payload_reference);
  w.key("originalName").string(a.original_name);
  // The only members of these forms that are left out rather than null.
  if (a.media_type) w.key("mediaType").string(*a.media_type);
  // The test is on the optional, not on the number, so a count of 0 is still written.
  if (a.byte_count) w.key("byteCount").i64(*a.byte_count);
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const CallChatMessage& m) {
  w.begin_object();
  w.key("id").string(m.id);
  w.key("timestampMs").i64(m.timestamp_ms);
  w.key("sentAt").string(m.sent_at);
  w.key("senderId").string(m.sender_id);
  w.key("senderName").string(m.sender_name);
  w.key("text").string(m.text);
  // Links and attachments are written even when empty, as [], unlike the optional members of an
  // attachment.
  impl::text_list(w.key("links"), m.links);
  impl::list(w.key("attachments"), std::span(m.attachments),
             [](JsonWriter& w, const CallChatAttachment& a) { write_json(w, a); });
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const CallVideo& v) {
  w.begin_object();
  w.key("file").string(v.file);
  w.key("displayName").string(v.display_name);
  w.key("startedAt").string(v.started_at);
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const TranscriptSegment& s) {
  w.begin_object();
  w.key("startMs").i64(s.start_ms);
  w.key("endMs").i64(s.end_ms);
  w.key("text").string(s.text);
  w.key("speakerId").string(s.speaker_id);
  w.key("displayName").string(s.display_name);
  return w.end_object();
}

JsonWriter& write_json(JsonWriter& w, const Recipient& r) {
  w.begin_object();
  w.key("identity").string(r.identity);
  w.key("name").string(r.name);
  w.key("delivered").boolean(r.delivered);
  return w.end_object();
}

namespace {

// T is deduced from the span, so callers pass a span and not a vector. The item type then selects
// the write_json overload; a new record type needs only such an overload to be usable here.
template <class T>
void member_list(JsonWriter& w, std::string_view key, std::span<const T> items) {
  impl::list(w.key(key), items, [](JsonWriter& w, const T& item) { write_json(w, item); });
}

}  // namespace

void write_chat_messages(JsonWriter& w, std::string_view key,
                         std::span<const CallChatMessage> messages) {
  member_list(w, key, messages);
}

// Keeps absent and empty apart: nullopt gives null, and a vector without messages gives []. The
// key is written in both cases.
void write_chat_messages(JsonWriter& w, std::string_view key,
                         const std::optional<std::vector<CallChatMessage>>& messages) {
  if (messages)
    member_list(w, key, std::span(*messages));
  else
    w.key(key).null();
}

void write_videos(JsonWriter& w, std::span<const CallVideo> videos) {
  member_list(w, "videos", videos);
}

void write_segments(JsonWriter& w, std::span<const TranscriptSegment> segments) {
  member_list(w, "segments", segments);
}

void write_recipients(JsonWriter& w, std::span<const Recipient> recipients) {
  member_list(w, "recipients", recipients);
}

void write_result(JsonWriter& w, const std::optional<ResultStamp>& result) {
  // The key goes first because both outcomes need a value after it; returning without the null
  // would leave the key dangling and the document malformed.
  w.key("result");
  if (!result) {
    w.null();
    return;
  }
  w.begin_object();
  // A stamp with a length of 0 is still an object; only a missing stamp becomes null.
  w.key("len").u64(result->len);
  w.key("modifiedMs").i64(result->modified_ms);
  w.end_object();
}

}  // namespace qev::forms
