#pragma once
// The documents of a recorded call handed to the meeting-notes application:
// the call audio manifest (its tracks and videos refuse unknown keys), the
// call transcript manifest (unknown keys skipped; version 2 or 3 only) and
// the chat export (messages and attachments, unknown keys skipped). Each
// record is written compact, as a JSON value, and (chat records) indented,
// all through the toolkit's one writer; each reads from JSON text or a value.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/core/handoff_manifest.hpp"
#include "qev/forms/recording_records.hpp"
#include "qev/forms/write.hpp"
#include "tavro/support/result.hpp"

namespace qev::forms {

using core::CallAudioManifest;
using core::CallAudioTrack;
using core::CallTranscriptManifest;
using core::SpeakerRef;

JsonWriter& write_json(JsonWriter& w, const CallAudioTrack& track);
JsonWriter& write_json(JsonWriter& w, const CallAudioManifest& manifest);
JsonWriter& write_json(JsonWriter& w, const SpeakerRef& speaker);
JsonWriter& write_json(JsonWriter& w, const CallTranscriptManifest& manifest);

// Every record above and the chat, video and segment records.
template <class T>
concept CallRecord = std::same_as<T, CallAudioManifest> || std::same_as<T, CallAudioTrack> ||
    std::same_as<T, CallVideo> || std::same_as<T, CallTranscriptManifest> ||
    std::same_as<T, SpeakerRef> || std::same_as<T, TranscriptSegment> ||
    std::same_as<T, CallChatMessage> || std::same_as<T, CallChatAttachment>;

// Compact text without white space.
template <CallRecord T>
WriteResult<std::string> compact_json(const T& record) {
  JsonWriter w(256);
  write_json(w, record);
  return finish(w);
}
// Indented by two spaces, as the session record is written.
template <CallRecord T>
WriteResult<std::string> indented_json(const T& record) {
  JsonWriter w(tavro::support::JsonWriterOptions{.indent = 2});
  write_json(w, record);
  return finish(w);
}
// The same keys and omissions as a JSON value.
template <CallRecord T>
WriteResult<nlohmann::json> json_value(const T& record) {
  auto text = compact_json(record);
  if (!text) return tavro::support::err(text.error());
  return nlohmann::json::parse(text.value());
}

// A read fails whole with the reader's message.
template <CallRecord T>
tavro::support::Result<T, std::string> read_json_text(std::string_view text);
template <CallRecord T>
tavro::support::Result<T, std::string> read_json_value(const nlohmann::json& value);

}  // namespace qev::forms
