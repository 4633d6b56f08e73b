// The documents handed to the meeting-notes application: the written forms
// member for member, and what each reader takes and refuses (unknown keys
// refused in the audio manifest's own records, skipped everywhere else).
#include <gtest/gtest.h>

#include "qev/forms/call_manifests.hpp"

namespace qev::forms {
namespace {

// The negative time and the quotes in the text are deliberate: one shows that times are signed,
// the other that text is escaped. Links and attachments stay empty, so the tests can see how empty
// lists are written.
CallChatMessage chat_message() {
  CallChatMessage m;
  m.id = "m1";
  m.timestamp_ms = -5;
  m.sent_at = "2026-12-17T21:00:01.500Z";
  m.sender_id = "p2";
  m.sender_name = "Bo";
  m.text = "a \"quote\"";
  return m;
}

// Engagement, videos and context items are left unset so that the shortest written form can be
// compared first. The format version is not set here either, yet the expected text carries 4.
CallAudioManifest audio_manifest() {
  CallAudioManifest m;
  m.call_uuid = "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162";
  m.started_at = "2026-12-17T21:00:00.000Z";
  m.duration_ms = 60'000;
  m.tracks = {{"audio/track-1.wav", "key1", "Ada", true}};
  // This is 2^64 - 1, the largest unsigned 64-bit value. A signed integer or a double on the way
  // to or from the text could not hold it exactly.
  m.dropped_chunks = 18'446'744'073'709'551'615u;
  return m;
}

// The exact text expected for audio_manifest(), and also the base that the reader test edits by
// searching for fragments. A change to the spelling here must be matched in those fragments.
constexpr std::string_view kAudio =
    R"({"formatVersion":4,"callUuid":"6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162",)"
    R"("startedAt":"2026-12-17T21:00:00.000Z","durationMs":60000,)"
    R"("tracks":[{"file":"audio/track-1.wav","speakerId":"key1","displayName":"Ada","local":true}],)"
    R"("droppedChunks":18446744073709551615,"contextItems":[]})";

TEST(CallAudioManifest, WrittenInItsOrderWithItsOmissions) {
  auto m = audio_manifest();
  // The whole text is compared, so member order and the absence of white space count. An empty
  // contextItems is still written as [], while the engagement and video keys are left out.
  EXPECT_EQ(compact_json(m).value(), kAudio);
  // Videos and an engagement appear only when there are some.
  m.engagement_id = "e-1";
  m.videos = {{"video/share-01.mp4", "Ada", "2026-12-17T21:00:05.000Z"}};
  m.context_items = {chat_message()};
  const auto text = compact_json(m).value();
  // The searched piece reaches into both neighbours, which pins the place of engagementId between
  // durationMs and tracks as well as its value.
  EXPECT_NE(text.find(R"("durationMs":60000,"engagementId":"e-1","tracks":)"), std::string::npos);
  // The leading bracket closes the track list, so this piece shows that videos come straight after
  // tracks and before droppedChunks.
  EXPECT_NE(text.find(R"(],"videos":[{"file":"video/share-01.mp4","displayName":"Ada",)"
                      R"("startedAt":"2026-12-17T21:00:05.000Z"}],"droppedChunks":)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("contextItems":[{"id":"m1","timestampMs":-5,)"), std::string::npos);
  // Text, value and back: the same record.
  const auto again = read_json_text<CallAudioManifest>(text).value();
  // The records are compared through their written text, so a member that the reader lost or
  // altered would show up as a difference here.
  EXPECT_EQ(compact_json(again).value(), text);
  const auto value = json_value(m).value();
  // Read as unsigned 64-bit, because the count set by audio_manifest() is too large for a signed
  // 64-bit integer.
  EXPECT_EQ(value["droppedChunks"].get<std::uint64_t>(), m.dropped_chunks);
  // The second way round goes through a parsed JSON value instead of text and must end in the same
  // bytes.
  EXPECT_EQ(compact_json(read_json_value<CallAudioManifest>(value).value()).value(), text);
}

TEST(CallAudioManifest, ReaderTakesAndRefuses) {
  // Makes a variant of kAudio by replacing the first occurrence of a fragment. If the fragment is
  // gone, the check prints it before replace() throws for a position past the end.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kAudio);
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // One row is one edited document. Null for the engagement counts as absent and a negative
  // duration is accepted, but a version of 4.0 is refused although it equals 4. The key callUUID,
  // which the transcript manifest uses, is unknown here and so refused.
  struct Case {
    const char* what;
    std::string text;
    // Otherwise a fragment that must occur in the reader's message, usually the offending key or
    // value, so the rest of the wording may change freely.
    std::string_view error;  // empty: reads
  } cases[] = {
      {"no videos", std::string(kAudio), ""},
      {"null engagement", with(R"("tracks")", R"("engagementId":null,"tracks")"), ""},
      {"negative duration", with(R"("durationMs":60000)", R"("durationMs":-1)"), ""},
      {"chat message with an extra key",
       with(R"("contextItems":[])",
            R"("contextItems":[{"id":"m","timestampMs":1,"sentAt":"s","senderId":"a",)"
            R"("senderName":"b","text":"t","links":[],"attachments":[],"extra":{"x":1}}])"),
       ""},
      {"no contextItems", with(R"(,"contextItems":[])", ""), "contextItems"},
      {"track with an extra key", with(R"("local":true)", R"("local":true,"volume":1)"), "volume"},
      {"video with an extra key",
       with(R"("droppedChunks")",
            R"("videos":[{"file":"f","displayName":"d","startedAt":"s","x":0}],"droppedChunks")"),
       "`x`"},
      {"callUUID spelling", with(R"("callUuid")", R"("callUUID")"), "callUUID"},
      {"negative dropped chunks", with(R"(18446744073709551615)", "-1"), "-1"},
      {"version as a fraction", with(R"("formatVersion":4)", R"("formatVersion":4.0)"), "4"},
      {"repeated key", with(R"("durationMs":60000)", R"("durationMs":1,"durationMs":2)"),
       "durationMs"},
      {"local as text", with(R"("local":true)", R"("local":"yes")"), "yes"},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    auto read = read_json_text<CallAudioManifest>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      // This must be an assertion that stops the test, since the next line asks for an error that
      // a successful read does not have.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      // The value reader refuses the same documents (a value holds no repeated key).
      if (auto v = nlohmann::json::parse(c.text, nullptr, false);
          !v.is_discarded() && std::string_view(c.what) != "repeated key")
        EXPECT_FALSE(read_json_value<CallAudioManifest>(v));
    }
  }
  const auto none =
      read_json_text<CallAudioManifest>(with(R"("tracks")", R"("engagementId":null,"tracks")"));
  // A null engagement leaves the member empty, the same state as a key that is not there.
  EXPECT_FALSE(none->engagement_id);
  EXPECT_TRUE(none->videos.empty());
}

// Spelled differently from the audio manifest: the key is callUUID and the start is t0Iso. The
// consenter, speaker and segment lists are written even when empty, but there is no chatMessages
// key while that list is unset.
constexpr std::string_view kTranscript =
    R"({"formatVersion":3,"callUUID":"c-1","t0Iso":"2026-12-17T21:00:00Z","durationMs":9000,)"
    R"("roomId":"r-1","consenters":[],"speakers":[],"segments":[]})";

TEST(CallTranscriptManifest, WrittenInItsOrderWithItsOmissions) {
  CallTranscriptManifest m;
  m.format_version = 3;
  m.call_uuid = "c-1";
  m.t0_iso = "2026-12-17T21:00:00Z";
  m.duration_ms = 9000;
  m.room_id = "r-1";
  EXPECT_EQ(compact_json(m).value(), kTranscript);
  // The version is optional in this record. Once reset, the object opens with callUUID instead of
  // writing a null.
  m.format_version.reset();
  m.engagement_id = "e";
  m.consenters = {"p1"};
  m.speakers = {{"key1", "Ada"}};
  m.segments = {{0, 1200, "hallo", "key1", "Ada"}};
  // Creates a list that is present but empty. It is written as [], unlike the unset list in the
  // first half of the test, which wrote no key.
  m.chat_messages.emplace();
  EXPECT_EQ(compact_json(m).value(),
            R"({"callUUID":"c-1","t0Iso":"2026-12-17T21:00:00Z","durationMs":9000,)"
            R"("roomId":"r-1","engagementId":"e","consenters":["p1"],)"
            R"("speakers":[{"pubkey":"key1","displayName":"Ada"}],)"
            R"("segments":[{"startMs":0,"endMs":1200,"text":"hallo","speakerId":"key1",)"
            R"("displayName":"Ada"}],"chatMessages":[]})");
  const auto back = read_json_value<CallTranscriptManifest>(json_value(m).value()).value();
  // For the texts to match, the empty chat list has to come back as present, not as unset.
  EXPECT_EQ(compact_json(back).value(), compact_json(m).value());
}

TEST(CallTranscriptManifest, ReaderTakesAndRefuses) {
  // Same idea as the helper for the audio manifest, applied to kTranscript. There is no check of
  // its own: a fragment that is not found makes replace() throw, which fails the test.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kTranscript);
    return s.replace(s.find(from), from.size(), to);
  };
  // Versions 2 and 3 are taken, and so is a missing or null version; 1 and 4 are refused with the
  // number in the message. Unknown keys are skipped both in a segment and at the top level.
  struct Case {
    const char* what;
    std::string text;
    std::string_view error;
  } cases[] = {
      {"no version", with(R"("formatVersion":3,)", ""), ""},
      {"null version", with(R"("formatVersion":3)", R"("formatVersion":null)"), ""},
      {"version 2", with(R"("formatVersion":3)", R"("formatVersion":2)"), ""},
      {"version 1", with(R"("formatVersion":3)", R"("formatVersion":1)"),
       "unsupported transcript manifest version 1"},
      {"version 4", with(R"("formatVersion":3)", R"("formatVersion":4)"),
       "unsupported transcript manifest version 4"},
      {"unknown keys skipped",
       with(R"("segments":[])", R"("segments":[{"startMs":0,"endMs":1,"text":"t",)"
                                R"("speakerId":"s","displayName":"d","x":1}],"y":[1,{}])"),
       ""},
      {"segment without displayName",
       with(R"("segments":[])",
            R"("segments":[{"startMs":0,"endMs":1,"text":"t","speakerId":"s"}])"),
       "displayName"},
      {"fraction in a segment",
       with(R"("segments":[])", R"("segments":[{"startMs":0.5,"endMs":1,"text":"t",)"
                                R"("speakerId":"s","displayName":"d"}])"),
       "0.5"},
      {"no roomId", with(R"("roomId":"r-1",)", ""), "roomId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_json_text<CallTranscriptManifest>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // Without a version or a chat list, written back without either key.
  const auto bare = read_json_text<CallTranscriptManifest>(with(R"("formatVersion":3,)", ""));
  EXPECT_FALSE(bare->format_version);
  EXPECT_FALSE(bare->chat_messages);
  // Getting the input back byte for byte shows that the reader fills in no default version and no
  // empty chat list.
  EXPECT_EQ(compact_json(*bare).value(), with(R"("formatVersion":3,)", ""));
}

TEST(CallChatExport, MessagesAndAttachmentsInEveryForm) {
  auto m = chat_message();
  EXPECT_EQ(compact_json(m).value(),
            R"({"id":"m1","timestampMs":-5,"sentAt":"2026-12-17T21:00:01.500Z","senderId":"p2",)"
            R"("senderName":"Bo","text":"a \"quote\"","links":[],"attachments":[]})");
  // Mind the order when filling an attachment by position: the payload reference comes first and
  // the id second, although the written form starts with the id.
  m.attachments = {{"context/f1/a.txt", "f1", "a.txt", std::nullopt, std::nullopt},
                   {"context/f2/b.png", "f2", "b.png", "image/png", 12}};
  // Absent media type and byte count drop their keys instead of becoming null. The indented form
  // uses two spaces per level and one space after the colon.
  EXPECT_EQ(indented_json(m.attachments[0]).value(),
            "{\n  \"id\": \"f1\",\n  \"payloadReference\": \"context/f1/a.txt\",\n"
            "  \"originalName\": \"a.txt\"\n}");
  EXPECT_EQ(compact_json(m.attachments[1]).value(),
            R"({"id":"f2","payloadReference":"context/f2/b.png","originalName":"b.png",)"
            R"("mediaType":"image/png","byteCount":12})");
  // The reader gets the indented text and the comparison uses the compact one, so white space
  // between members must not matter.
  const auto back = read_json_text<CallChatMessage>(indented_json(m).value()).value();
  EXPECT_EQ(compact_json(back).value(), compact_json(m).value());

  // These rows are single attachments, not whole messages. A byte count of 12.0 is refused because
  // a fraction is not taken as an integer, even when it is whole.
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"null byte count",
       R"({"id":"f","payloadReference":"p","originalName":"o","byteCount":null})", ""},
      {"fractional byte count",
       R"({"id":"f","payloadReference":"p","originalName":"o","byteCount":12.0})", "12"},
      {"extra key dropped", R"({"id":"f","payloadReference":"p","originalName":"o","z":[]})", ""},
      {"no originalName", R"({"id":"f","payloadReference":"p"})", "originalName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_json_text<CallChatAttachment>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(read->byte_count);
      // The accepted rows all come down to this one text: the null byte count and the unknown key
      // both vanish when written again.
      EXPECT_EQ(compact_json(*read).value(),
                R"({"id":"f","payloadReference":"p","originalName":"o"})");
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // The links key is required when reading even though the list may be empty, which is why the
  // writer has to put out [] for it.
  auto without_links = read_json_text<CallChatMessage>(
      R"({"id":"m","timestampMs":1,"sentAt":"s","senderId":"a","senderName":"b","text":"t",)"
      R"("attachments":[]})");
  ASSERT_FALSE(without_links);
  EXPECT_NE(without_links.error().find("links"), std::string::npos);
}

}  // namespace
}  // namespace qev::forms
