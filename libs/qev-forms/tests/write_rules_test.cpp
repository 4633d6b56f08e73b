// The writing rules every page form follows (escapes, numbers, widths,
// date-times) and the recording records in their compact and indented forms.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qev/forms/events.hpp"
#include "qev/forms/recording_records.hpp"
#include "qev/forms/snapshot_write.hpp"

namespace qev::forms {
namespace {

using namespace std::chrono;

TEST(WritingRules, StringEscapes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view strict;    // "" when the strict writer refuses the text
    std::string_view replaced;  // the form of the writer that must always write
  };
  // Invalid bytes become U+FFFD, the bytes EF BF BD. A sequence that starts well and is cut off
  // counts once: F0 9F 98 before "b" gives one mark. Bytes that can't begin or continue a valid
  // sequence count singly: C0 AF gives two marks, ED A0 80 three. Literals are split before "b"
  // because a hex escape would swallow it as another digit, and the control case passes its length
  // because it starts with a NUL.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {"other controls", std::string_view("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")",
       R"("\u0000\u0001\u000b\u001f")"},
      {"solidus and U+007F unchanged", "</script>\x7f", "\"</script>\x7f\"", "\"</script>\x7f\""},
      {"non-ASCII unchanged", "Jörg € 😀", "\"Jörg € 😀\"", "\"Jörg € 😀\""},
      {"stray byte",
       "a\xff"
       "b",
       "",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"cut four-byte sequence",
       "a\xf0\x9f\x98"
       "b",
       "",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"overlong slash", "\xc0\xaf", "", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate half", "\xed\xa0\x80", "", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"ends inside a sequence", "\xc3", "", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    JsonWriter strict;
    strict.string(c.text);
    // An empty string can mark a refusal because a text that is accepted has at least its two
    // quotes.
    if (c.strict.empty()) {
      EXPECT_TRUE(strict.failed()) << c.name;
    } else {
      EXPECT_FALSE(strict.failed()) << c.name;
      EXPECT_EQ(strict.take(), c.strict) << c.name;
    }
    // The same text through a writer that replaces instead of refusing. It must not fail for any
    // case, and for valid text its result equals the strict one.
    JsonWriter replacing({.indent = 0, .replace_invalid_text = true});
    replacing.string(c.text);
    EXPECT_FALSE(replacing.failed()) << c.name;
    EXPECT_EQ(replacing.take(), c.replaced) << c.name;
  }
  // A failed text fails the whole form: nothing partial is handed out.
  JsonWriter w;
  // The object is opened and closed as usual around the bad handle. The failure is remembered
  // through end_object, and finish returns the error instead of the text written so far.
  write_identity(w.begin_object(), {true, false, "bad\xff"});
  EXPECT_EQ(finish(w.end_object()).error(), WriteError::InvalidText);
}

TEST(WritingRules, Floats) {
  struct Case {
    std::string_view name;
    double value;
    bool as_f32;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers use the shortest digits that read back to the same value in their own type. 0.1 as a
  // float must stay 0.1; widened to double first, it would show as 0.10000000149011612. Whole
  // numbers get ".0", and the exponent form, without a plus sign, starts between 1e20 and 1e21.
  // Negative zero keeps its sign.
  const Case cases[] = {
      {"NaN", std::nan(""), false, "null"},
      {"NaN f32", std::nan(""), true, "null"},
      {"+inf", inf, false, "null"},
      {"-inf f32", -inf, true, "null"},
      {"0.1f keeps its own shortest digits", 0.1, true, "0.1"},
      {"0.1", 0.1, false, "0.1"},
      {"30 f32", 30, true, "30.0"},
      {"30", 30, false, "30.0"},
      {"negative zero", -0.0, false, "-0.0"},
      {"small", 1e-7, false, "1e-7"},
      {"large", 1e21, false, "1e21"},
      {"just below the exponent form", 1e20, false, "100000000000000000000.0"},
      {"largest f32", std::numeric_limits<float>::max(), true, "3.4028235e38"},
      {"fraction", 720.25, false, "720.25"},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    // The argument's type picks the float or the double form, so the cast is what makes a case a
    // 32-bit one.
    if (c.as_f32)
      w.number_or_null(static_cast<float>(c.value));
    else
      w.number_or_null(c.value);
    // NaN and the infinities become null without marking the writer as failed, unlike invalid
    // text.
    EXPECT_FALSE(w.failed()) << c.name;
    EXPECT_EQ(w.take(), c.want) << c.name;
  }
}

TEST(WritingRules, IntegerWidthsAtTheirLimits) {
  ContactItem contact{"c", "n", {}, 255, {}, std::numeric_limits<std::uint32_t>::max()};
  const MeetingRecordingSnapshot recording{
      "r", MeetingRecordingState::Recording, {}, std::numeric_limits<std::uint64_t>::max(), 0};
  ChatSnapshot chat;
  // Both ends of the signed 64-bit range. The minimum needs care in any digit routine because its
  // positive counterpart doesn't fit the type.
  for (std::int64_t at :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    ChatMessage m;
    m.at = at;
    chat.messages.push_back(m);
  }
  JsonWriter w;
  w.begin_object();
  write_contacts(w, {true, false, {}, {contact}});
  // A span over a single object serves as a list of one, with no array needed.
  write_meeting_recordings(w, std::span(&recording, 1));
  write_chat(w, chat);
  w.end_object();
  const std::string text = finish(w).value();
  // Each fragment includes the comma or brace after the digits, so a longer number that merely
  // starts the same would not match.
  for (std::string_view want : {R"("colour":255,"status":null,"unread":4294967295})",
                                R"("droppedChunks":18446744073709551615,)",
                                R"("at":-9223372036854775808,)", R"("at":9223372036854775807,)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;

  // 65535 is the largest unsigned 16-bit value, here for the files downloaded and the files in
  // total. This form goes through to_event, so the check looks into the event's payload.
  const AiMusicModelStatus model{
      AiMusicModelId::Base, AiMusicModelPhase::Downloading, 0, 0, 65535, 65535, {}, "MIT"};
  EXPECT_NE(to_event(std::span(&model, 1))
                .value()
                .payload.find(R"("filesDownloaded":65535,"filesTotal":65535,)"),
            std::string::npos);
}

TEST(WritingRules, DateTimesInUtc) {
  struct Case {
    std::string_view name;
    DateTime at;
    std::string_view want;
  };
  // Times before the epoch must round down to the day: one second earlier is 23:59:59 on 31
  // December 1969. The form has a four-digit year, so times outside the years 0 to 9999 are moved
  // to the nearest end of that range. The last case lies just inside and gives the same text as
  // the clamped one.
  const Case cases[] = {
      {"epoch", DateTime{}, R"("1970-01-01T00:00:00Z")"},
      {"before the epoch", DateTime{} - seconds{1}, R"("1969-12-31T23:59:59Z")"},
      {"leap day", sys_days{2024y / February / 29} + hours{23} + minutes{59} + seconds{59},
       R"("2024-02-29T23:59:59Z")"},
      {"before year 0 clamps", sys_days{year{-5} / January / 1}, R"("0000-01-01T00:00:00Z")"},
      {"after year 9999 clamps", sys_days{year{12000} / June / 1}, R"("9999-12-31T23:59:59Z")"},
      {"last second of 9999",
       sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59},
       R"("9999-12-31T23:59:59Z")"},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    // A date-time is a complete JSON value, a quoted string, so it can be written here without an
    // object around it.
    write_json(w, c.at);
    EXPECT_EQ(w.take(), c.want) << c.name;
  }
}

// Builds a message with two attachments, one with and one without the optional media type and byte
// count. In these records unset attachment members are left out, not written as null as in the
// snapshot sections.
CallChatMessage message() {
  CallChatMessage m;
  m.id = "m1";
  m.timestamp_ms = 1500;
  m.sent_at = "2026-03-01T09:30:01.500Z";
  m.sender_id = "a1";
  m.sender_name = "Anna";
  m.text = "siehe Anhang";
  m.links = {"https://example.invalid/x"};
  CallChatAttachment full;
  full.id = "f1";
  full.payload_reference = "context/chat/plan.pdf";
  full.original_name = "plan.pdf";
  full.media_type = "application/pdf";
  // Zero is a set value: this attachment gets "byteCount":0, while the second one has no such key.
  full.byte_count = 0;
  CallChatAttachment bare;
  bare.id = "f2";
  bare.payload_reference = "context/chat/x";
  bare.original_name = "x";
  m.attachments = {full, bare};
  return m;
}

// The members of a session record that these writers own, in any writer.
void session_members(JsonWriter& w, std::span<const CallChatMessage> chat,
                     std::span<const CallVideo> videos, std::optional<ResultStamp> result) {
  // The layout depends only on the options of the writer passed in, so the same calls serve the
  // compact and the indented text. Without a result the member is still written, as null.
  w.begin_object();
  write_chat_messages(w, "chat", chat);
  write_recipients(w, {});
  write_videos(w, videos);
  write_result(w, result);
  w.end_object();
}

TEST(RecordingRecords, CompactAndIndentedFromOneWriter) {
  const CallChatMessage chat[] = {message()};
  const CallVideo videos[] = {{"video/screen-1.webm", "Annas Bildschirm", "2026-03-01T09:31:00Z"}};
  JsonWriter compact;
  // The stamp is the length, then the modification time, which is signed and may be negative.
  session_members(compact, chat, videos, ResultStamp{4096, -1});
  EXPECT_EQ(finish(compact).value(),
            R"({"chat":[{"id":"m1","timestampMs":1500,"sentAt":"2026-03-01T09:30:01.500Z",)"
            R"("senderId":"a1","senderName":"Anna","text":"siehe Anhang",)"
            R"("links":["https://example.invalid/x"],"attachments":[{"id":"f1",)"
            R"("payloadReference":"context/chat/plan.pdf","originalName":"plan.pdf",)"
            R"("mediaType":"application/pdf","byteCount":0},{"id":"f2",)"
            R"("payloadReference":"context/chat/x","originalName":"x"}]}],"recipients":[],)"
            R"("videos":[{"file":"video/screen-1.webm","displayName":"Annas Bildschirm",)"
            R"("startedAt":"2026-03-01T09:31:00Z"}],"result":{"len":4096,"modifiedMs":-1}})");

  // Indenting puts each member and each array element on its own line and a space after the colon.
  // Empty arrays stay closed up as [].
  JsonWriter pretty({.indent = 2});
  session_members(pretty, chat, {}, std::nullopt);
  EXPECT_EQ(finish(pretty).value(), R"({
  "chat": [
    {
      "id": "m1",
      "timestampMs": 1500,
      "sentAt": "2026-03-01T09:30:01.500Z",
      "senderId": "a1",
      "senderName": "Anna",
      "text": "siehe Anhang",
      "links": [
        "https://example.invalid/x"
      ],
      "attachments": [
        {
          "id": "f1",
          "payloadReference": "context/chat/plan.pdf",
          "originalName": "plan.pdf",
          "mediaType": "application/pdf",
          "byteCount": 0
        },
        {
          "id": "f2",
          "payloadReference": "context/chat/x",
          "originalName": "x"
        }
      ]
    }
  ],
  "recipients": [],
  "videos": [],
  "result": null
})");

  // Empty containers get no line break inside, for objects as well as arrays. The calls can be
  // chained because each returns the writer.
  JsonWriter empty({.indent = 2});
  empty.begin_object().key("a").begin_object().end_object().key("b").begin_array().end_array();
  EXPECT_EQ(finish(empty.end_object()).value(), "{\n  \"a\": {},\n  \"b\": []\n}");
}

TEST(RecordingRecords, ManifestMembers) {
  TranscriptSegment segment;
  segment.start_ms = 0;
  segment.end_ms = 1200;
  segment.text = "Guten Morgen";
  segment.speaker_id = "0123456789abcdef0123456789abcdef";
  segment.display_name = "Anna";
  const TranscriptSegment segments[] = {segment};
  JsonWriter w;
  w.begin_object();
  write_segments(w, segments);
  // An optional list without a value is written as null, while the empty span in the next call
  // gives []. The caller passes the key, so one writer serves "chat", "chatMessages" and
  // "contextItems".
  write_chat_messages(w, "chatMessages", std::optional<std::vector<CallChatMessage>>());
  write_chat_messages(w, "contextItems", std::span<const CallChatMessage>());
  w.end_object();
  EXPECT_EQ(finish(w).value(),
            R"({"segments":[{"startMs":0,"endMs":1200,"text":"Guten Morgen",)"
            R"("speakerId":"0123456789abcdef0123456789abcdef","displayName":"Anna"}],)"
            R"("chatMessages":null,"contextItems":[]})");
}

}  // namespace
}  // namespace qev::forms
