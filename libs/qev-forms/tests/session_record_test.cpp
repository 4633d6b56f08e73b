// The session manifest: its indented form, member for member, and what the
// reader takes and refuses.
#include <gtest/gtest.h>

#include "qev/forms/session_record.hpp"

namespace qev::forms {
namespace {

// The eight members a record cannot do without.
constexpr std::string_view kRequired =
    R"("version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],)"
    R"("stage":"recording","droppedChunks":0)";

// Builds a record from the required members plus optional extra ones. The comma is added only when
// there is something to follow it. Extra members come last, so naming a required one again gives a
// document with that key twice.
std::string record(std::string_view extra = {}) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(SessionRecord, WrittenIndentedInItsOrderAndReadBack) {
  // The text below shows what started() fills in by itself: version 1, the stage recording, no
  // dropped chunks, no duration, no result, and awaitsResult set to true.
  auto s = SessionRecord::started("6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162",
                                  "2026-12-17T21:00:00.000Z", "room-1", {"p1", "p2"});
  s.tracks.push_back({"track-01.wav", "p1", "key1", "Ada", true});
  CallChatMessage m;
  m.id = "m1";
  m.timestamp_ms = 1500;
  m.sent_at = "2026-12-17T21:00:01.500Z";
  m.sender_id = "p2";
  m.sender_name = "Bo";
  m.text = "hi";
  // No media type and no byte count, which shows that an attachment inside a session also leaves
  // these keys out.
  m.attachments.push_back({"context/f1/a.txt", "f1", "a.txt", std::nullopt, std::nullopt});
  s.chat.push_back(m);
  const auto text = session_json(s);
  ASSERT_TRUE(text);
  // Within the record itself an absent duration or result is written as null and empty lists as
  // [], in contrast to the omitted attachment members. The comparison also fixes the two-space
  // indentation and that no line break follows the last brace.
  EXPECT_EQ(*text, R"({
  "version": 1,
  "callUuid": "6f1c0b7e-2f1b-4c55-9a61-1d2e3f405162",
  "t0Iso": "2026-12-17T21:00:00.000Z",
  "roomId": "room-1",
  "consenters": [
    "p1",
    "p2"
  ],
  "tracks": [
    {
      "file": "track-01.wav",
      "participant": "p1",
      "pubkey": "key1",
      "displayName": "Ada",
      "local": true
    }
  ],
  "stage": "recording",
  "durationMs": null,
  "droppedChunks": 0,
  "chat": [
    {
      "id": "m1",
      "timestampMs": 1500,
      "sentAt": "2026-12-17T21:00:01.500Z",
      "senderId": "p2",
      "senderName": "Bo",
      "text": "hi",
      "links": [],
      "attachments": [
        {
          "id": "f1",
          "payloadReference": "context/f1/a.txt",
          "originalName": "a.txt"
        }
      ]
    }
  ],
  "recipients": [],
  "videos": [],
  "awaitsResult": true,
  "result": null
})");
  auto back = read_session(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tracks, s.tracks);
  EXPECT_EQ(back->chat.size(), 1u);
  EXPECT_EQ(back->chat[0].attachments[0].payload_reference, "context/f1/a.txt");
  EXPECT_FALSE(back->chat[0].attachments[0].media_type);
  // The reader's default for a missing member is false, so true can only have come from the text.
  EXPECT_TRUE(back->awaits_result);

  // The second round fills the members that were null or empty in the first. Negative values for
  // the duration and the modification time must survive, since both are signed.
  s.stage = SessionStage::HandedOff;
  s.duration_ms = -5;
  s.result = ResultStamp{42, -1};
  s.recipients.push_back({"id-1", "Bo", true});
  s.videos.push_back({"screen-1.mp4", "Fenster", "2026-12-17T21:00:02.000Z"});
  // This time only the values read back are checked; the exact text was settled above.
  auto again = read_session(session_json(s).value());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->stage, SessionStage::HandedOff);
  EXPECT_EQ(again->duration_ms, -5);
  EXPECT_EQ(again->result, (ResultStamp{42, -1}));
  EXPECT_EQ(again->recipients, s.recipients);
  EXPECT_EQ(again->videos.size(), 1u);
}

TEST(SessionRecord, WhatTheReaderTakesAndRefuses) {
  // The smallest record: defaults for everything optional.
  for (const auto& smallest : {record(), record(R"("durationMs":null,"result":null)"),
                               std::string(R"([1,"c","t","r",[],[],"recording",null,0])")}) {
    // The third form is an array that gives the members by position in written order. Its nine
    // values reach as far as droppedChunks, and the null holds the place of durationMs, which an
    // object may simply leave out.
    auto s = read_session(smallest);
    ASSERT_TRUE(s) << smallest << ": " << s.error();
    EXPECT_FALSE(s->duration_ms);
    EXPECT_TRUE(s->chat.empty() && s->recipients.empty() && s->videos.empty());
    // A record that does not mention awaitsResult reads as false, whereas one made by started()
    // begins with true.
    EXPECT_FALSE(s->awaits_result);
    EXPECT_FALSE(s->result);
  }
  // The version must fit an unsigned 32-bit integer, so 4294967296 (2^32) and -1 are refused, but
  // its value is not judged: 0 and 99 pass. The stage must be a known name in its exact case, as a
  // string or as the only key of an object with null. A list such as chat may be missing but not
  // null, while durationMs may be either.
  const struct {
    // Array forms need at least nine values and at most fourteen, one per member; the rows with
    // eight and fifteen fall just outside. After the record, white space is allowed but a second
    // value is not.
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"version":99,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"captured","droppedChunks":0})",
       true},
      {R"({"version":0,"callUuid":"","t0Iso":"","roomId":"","consenters":[],"tracks":[],"stage":"recording","droppedChunks":0})",
       true},
      {R"({"version":-1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"recording","droppedChunks":0})",
       false},
      {R"({"version":4294967296,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"recording","droppedChunks":0})",
       false},
      {record(R"("extra":{"deep":[1,{"x":2}]})"), true},
      {record(R"("durationMs":-5)"), true},
      {record(R"("result":{"len":1,"modifiedMs":-1})"), true},
      {record(R"("result":{"len":1})"), false},
      {record(R"("chat":null)"), false},
      {record(R"("awaitsResult":null)"), false},
      {record(R"("tracks":[])"), false},  // given twice
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"Captured","droppedChunks":0})",
       false},
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"done","droppedChunks":0})",
       false},
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":{"captured":null},"droppedChunks":0})",
       true},
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"recording","droppedChunks":-1})",
       false},
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"recording","droppedChunks":1.0})",
       false},
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"droppedChunks":0})",
       false},  // no stage
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[],"stage":"recording"})",
       false},  // no droppedChunks
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[{"file":"f","participant":"p","pubkey":"k","displayName":"d"}],"stage":"recording","droppedChunks":0})",
       false},  // a track without `local`
      {R"({"version":1,"callUuid":"c","t0Iso":"t","roomId":"r","consenters":[],"tracks":[{"file":"f","participant":"p","pubkey":"k","displayName":"d","local":false,"x":[]}],"stage":"recording","droppedChunks":0})",
       true},
      // A screen recording is read as the transcript's video record: an
      // unknown key in it is refused.
      {record(R"("videos":[{"file":"screen-1.mp4","displayName":"Fenster","startedAt":"s"}])"),
       true},
      {record(
           R"("videos":[{"file":"screen-1.mp4","displayName":"Fenster","startedAt":"s","x":1}])"),
       false},
      {record() + " \n\t\r", true},
      {record() + " {}", false},
      {R"([1,"c","t","r",[],[],"recording",null])", false},  // eight values
      {R"([1,"c","t","r",[],[],"recording",null,0,[],[],[],true,null,1])", false},
      {record(
           R"("chat":[{"id":"m","timestampMs":1,"sentAt":"s","senderId":"a","senderName":"b","text":"t","attachments":[]}])"),
       false},  // a message without links
      {record(
           R"("chat":[{"id":"m","timestampMs":1,"sentAt":"s","senderId":"a","senderName":"b","text":"t","links":[],"attachments":[{"id":"f","payloadReference":"p","originalName":"o","byteCount":12.0}]}])"),
       false},
      {record(
           R"("chat":[{"id":"m","timestampMs":1,"sentAt":"s","senderId":"a","senderName":"b","text":"t","links":[],"attachments":[{"id":"f","payloadReference":"p","originalName":"o","byteCount":null}]}])"),
       true},
      {std::string(200, '[') + std::string(200, ']'), false},  // deeper than the reader's limit
  };
  for (const auto& c : cases) {
    auto s = read_session(c.text);
    // The document is printed on failure because the rows have no names, and the reader's message
    // is added when the read failed.
    EXPECT_EQ(s.ok(), c.ok) << c.text << (s ? "" : ": " + s.error());
  }
  // The table only says that a repeated member is refused; this also checks that the message gives
  // the reason and the key.
  EXPECT_NE(read_session(record(R"("tracks":[])")).error().find("duplicate field `tracks`"),
            std::string::npos);
  // Several required members are missing here, and the one named is callUuid, the first after
  // version in written order.
  EXPECT_NE(read_session(R"({"version":1})").error().find("missing field `callUuid`"),
            std::string::npos);
}

}  // namespace
}  // namespace qev::forms
