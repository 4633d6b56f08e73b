#pragma once
// The records a meeting recording stores beside its audio: the call's chat,
// its videos, transcript segments, the hand-off's recipients and the stamp of
// a received result. One set of writers serves the compact manifests and the
// indented `session.json` (a writer made with an indent writes them indented).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qev/core/handoff_manifest.hpp"
#include "qev/forms/write.hpp"

namespace qev::forms {

using core::CallChatAttachment;
using core::CallChatMessage;
using core::CallVideo;
using core::TranscriptSegment;

// A recipient of a recording's hand-off.
struct Recipient {
  std::string identity;
  std::string name;
  bool delivered = false;
  bool operator==(const Recipient&) const = default;
};

// The length and change time of a received result file.
struct ResultStamp {
  std::uint64_t len = 0;
  std::int64_t modified_ms = 0;
  bool operator==(const ResultStamp&) const = default;
};

// An attachment leaves out its media type and byte count when absent.
JsonWriter& write_json(JsonWriter& w, const CallChatAttachment& attachment);
JsonWriter& write_json(JsonWriter& w, const CallChatMessage& message);
JsonWriter& write_json(JsonWriter& w, const CallVideo& video);
JsonWriter& write_json(JsonWriter& w, const TranscriptSegment& segment);
JsonWriter& write_json(JsonWriter& w, const Recipient& recipient);

// Members of an open object, each written every time ("[]" when empty):
// `key` is "contextItems" (audio manifest), "chat" (session record) ...
void write_chat_messages(JsonWriter& w, std::string_view key,
                         std::span<const CallChatMessage> messages);
// ... or "chatMessages" of the transcript manifest: null without a chat list.
void write_chat_messages(JsonWriter& w, std::string_view key,
                         const std::optional<std::vector<CallChatMessage>>& messages);
// "videos"
void write_videos(JsonWriter& w, std::span<const CallVideo> videos);
// "segments"
void write_segments(JsonWriter& w, std::span<const TranscriptSegment> segments);
// "recipients"
void write_recipients(JsonWriter& w, std::span<const Recipient> recipients);
// "result": the stamp, or null.
void write_result(JsonWriter& w, const std::optional<ResultStamp>& result);

}  // namespace qev::forms
