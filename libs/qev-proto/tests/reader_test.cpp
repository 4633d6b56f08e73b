// The strict record readers of the wire forms, the envelope text checks and
// the error texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json_pull.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/proto/error.hpp"
#include "qev/proto/input.hpp"
#include "qev/proto/text_checks.hpp"

namespace qev::proto {
namespace {

using C = JsonErrorClass;

TEST(ProtocolErrorText, EveryKindPrintsItsLine) {
  struct Case {
    ProtocolError e;
    std::string_view want;
  };
  const Case cases[] = {
      {ProtocolError::empty(), "frame is empty"},
      {ProtocolError::too_large(262145, 262144), "frame of 262145 bytes exceeds the limit of 262144 bytes"},
      {ProtocolError::malformed_json(C::Eof), "malformed JSON frame (Eof)"},
      {ProtocolError::malformed_json(C::Io), "malformed JSON frame (Io)"},
      {ProtocolError::too_deep(16), "JSON frame nests deeper than 16 levels"},
      {ProtocolError::not_object(), "frame is not a JSON object"},
      {ProtocolError::no_tag(), "frame has no message tag"},
      {ProtocolError::wrong_direction("presence"), "message type `presence` is not allowed in this direction"},
      {ProtocolError::missing_field("roomId"), "field `roomId` is missing"},
      {ProtocolError::invalid_field("door payload type"), "field `door payload type` has an invalid value"},
      {ProtocolError::unsendable("reason"), "value of field `reason` cannot be sent"},
      {ProtocolError::packet_length(5, 2), "packet of 5 bytes has the wrong length for type 0x02"},
      {ProtocolError::packet_length(8, 0), "packet of 8 bytes has the wrong length for type 0x00"},
      {ProtocolError::packet_length(9, 0xff), "packet of 9 bytes has the wrong length for type 0xff"},
      {ProtocolError::stroke_points(33), "stroke packet carries 33 points, allowed are 1 to 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.e), c.want);
  for (auto cls : {C::Syntax, C::Data, C::Eof, C::Io}) EXPECT_EQ(parse_json_error_class(text(cls)), cls);
  EXPECT_EQ(parse_json_error_class("syntax"), std::nullopt);
}

struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::optional<C> fails;  // nullopt: reads
};

void expect_envelope_reads(const ReadCase& c) {
  auto r = Envelope::read_json(c.text);
  if (!c.fails) {
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
  } else {
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().cls, *c.fails) << c.name << ": " << r.error().message;
  }
}

TEST(EnvelopeReader, ClassifiesEveryFailure) {
  const ReadCase cases[] = {
      {"minimal join", R"({"type":"join","roomId":"R1"})", {}},
      {"missing type", R"({"roomId":"R1"})", C::Data},
      {"missing roomId", R"({"type":"join"})", C::Data},
      {"null roomId", R"({"type":"join","roomId":null})", C::Data},
      {"null from is absent", R"({"type":"join","roomId":"R1","from":null})", {}},
      {"sdp twice, first null", R"({"type":"offer","roomId":"R","sdp":null,"sdp":"x"})", C::Data},
      {"type spelt Type", R"({"Type":"join","roomId":"R1"})", C::Data},
      {"unknown key with nested value", R"({"type":"join","roomId":"R","x":{"a":[1,2]}})", {}},
      {"unknown key with bad value", R"({"type":"join","roomId":"R","x":[1,,2]})", C::Syntax},
      {"unknown keys may repeat", R"({"x":1,"x":2,"type":"join","roomId":"R"})", {}},
      {"type Offer", R"({"type":"Offer","roomId":"R"})", C::Data},
      {"type as unit object", R"({"type":{"offer":null},"roomId":"R"})", {}},
      {"type as object with value", R"({"type":{"offer":1},"roomId":"R"})", C::Data},
      {"type as empty object", R"({"type":{},"roomId":"R"})", C::Syntax},
      {"type object with two keys", R"({"type":{"offer":null,"join":null},"roomId":"R"})", C::Syntax},
      {"type as number", R"({"type":3,"roomId":"R"})", C::Data},
      {"candidate without index", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMid":null}})", C::Data},
      {"index 65535", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":65535}})", {}},
      {"index 65536", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":65536}})", C::Data},
      {"index -1", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":-1}})", C::Data},
      {"index -0", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":-0}})", C::Data},
      {"index 1.0", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":1.0}})", C::Data},
      {"index 1e0", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":1e0}})", C::Data},
      {"index null", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":null}})", C::Data},
      {"isMuted 0", R"({"type":"join","roomId":"R","participant":{"id":"a","displayName":"b","isMuted":0,"isCameraEnabled":true}})", C::Data},
      {"isMuted string", R"({"type":"join","roomId":"R","participant":["a","b","true",true]})", C::Data},
      {"positional envelope", R"(["join","R1"])", {}},
      {"positional too short", R"(["join"])", C::Data},
      {"positional too long", R"(["join","R",null,null,null,null,null,null,null,null,null,null,null,null,1])", C::Syntax},
      {"positional trailing comma", R"(["join","R",])", C::Syntax},
      {"candidate one-element array", R"({"type":"ice","roomId":"R","candidate":["c"]})", C::Data},
      {"positional participant", R"({"type":"join","roomId":"R","participant":["a","b",false,true]})", {}},
      {"followed by line feed", "{\"type\":\"join\",\"roomId\":\"R\"}\n", {}},
      {"followed by x", R"({"type":"join","roomId":"R"}x)", C::Syntax},
      {"empty participants", R"({"type":"presence","roomId":"R","participants":[]})", {}},
      {"participants object", R"({"type":"presence","roomId":"R","participants":{}})", C::Data},
      {"ends inside string", R"({"type":"join","roomId":"R)", C::Eof},
      {"ends inside object", R"({"type":"join","roomId":"R",)", C::Eof},
      {"only white space", "  \n ", C::Eof},
      {"ends inside null", R"({"type":"join","roomId":"R","from":nul)", C::Eof},
      {"misspelt null", R"({"type":"join","roomId":"R","from":nulx})", C::Syntax},
      {"control char in string", "{\"type\":\"join\",\"roomId\":\"a\x01\"}", C::Syntax},
      {"bad escape", R"({"type":"join","roomId":"\q"})", C::Syntax},
      {"lone surrogate", R"({"type":"join","roomId":"\udc00"})", C::Syntax},
      {"surrogate pair", R"({"type":"join","roomId":"\ud83d\ude00"})", {}},
      {"invalid utf-8", "{\"type\":\"join\",\"roomId\":\"\xc3\x28\"}", C::Syntax},
      {"leading zero", R"({"type":"ice","roomId":"R","candidate":{"sdp":"c","sdpMLineIndex":01}})", C::Syntax},
      {"key not a string", R"({type:"join"})", C::Syntax},
      {"not a record", R"("join")", C::Data},
  };
  for (const auto& c : cases) expect_envelope_reads(c);
}

TEST(EnvelopeReader, KeepsFieldsAndReportsWhere) {
  auto r = Envelope::read_json(R"({"type":{"offer":null},"roomId":"R1","to":null,"participant":["a","b",false,true]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type, EnvelopeType::Offer);
  EXPECT_EQ(r->roomId, "R1");
  EXPECT_FALSE(r->to.has_value());
  EXPECT_EQ(r->participant, (Participant{"a", "b", false, true, std::nullopt, std::nullopt}));

  auto both = Envelope::read_json(R"({})");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message, "missing field `type`");
  auto len = Envelope::read_json(R"({"type":"ice","roomId":"R","candidate":["c"]})");
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().message, "invalid length 2, expected struct IceCandidate with 3 elements");
  auto at = Envelope::read_json("{\n  \"type\": 7}");
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().line, 2u);
  EXPECT_EQ(at.error().column, 11u);
}

TEST(InputReader, ClassifiesEveryFailure) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<C> fails;
  };
  const Case cases[] = {
      {"click", R"({"shareId":1,"generation":1,"sequence":1,"input":{"kind":"click"}})", {}},
      {"no kind", R"({"shareId":1,"generation":1,"sequence":1,"input":{}})", C::Data},
      {"no input", R"({"shareId":1,"generation":1,"sequence":1})", C::Data},
      {"x string", R"({"shareId":1,"generation":1,"sequence":1,"input":{"kind":"click","x":"1"}})", C::Data},
      {"clickCount 255", R"([1,1,1,{"kind":"click","clickCount":255}])", {}},
      {"clickCount 256", R"([1,1,1,{"kind":"click","clickCount":256}])", C::Data},
      {"clickCount -1", R"([1,1,1,{"kind":"click","clickCount":-1}])", C::Data},
      {"clickCount -0", R"([1,1,1,{"kind":"click","clickCount":-0}])", C::Data},
      {"generation -0", R"([1,-0,1,{"kind":"click"}])", C::Data},
      {"heldKeys -0", R"([1,1,1,{"kind":"heldSync","heldKeys":[1,-0]}])", C::Data},
      {"clickCount 2.0", R"([1,1,1,{"kind":"click","clickCount":2.0}])", C::Data},
      {"keyCode 65535", R"([1,1,1,{"kind":"keyDown","keyCode":65535}])", {}},
      {"keyCode 65536", R"([1,1,1,{"kind":"keyDown","keyCode":65536}])", C::Data},
      {"flags max", R"([1,1,1,{"kind":"keyDown","flags":18446744073709551615}])", {}},
      {"flags max+1", R"([1,1,1,{"kind":"keyDown","flags":18446744073709551616}])", C::Data},
      {"shareId max", R"([4294967295,1,1,{"kind":"click"}])", {}},
      {"shareId max+1", R"([4294967296,1,1,{"kind":"click"}])", C::Data},
      {"held string", R"([1,1,1,{"kind":"heldSync","heldKeys":[1,"2"]}])", C::Data},
      {"held null", R"([1,1,1,{"kind":"heldSync","heldKeys":null}])", {}},
      {"kind Click", R"([1,1,1,{"kind":"Click"}])", C::Data},
      {"kind object", R"([1,1,1,{"kind":{"scroll":null}}])", {}},
      {"unknown member", R"([1,1,1,{"kind":"click","button":[{"a":1}]}])", {}},
      {"positional", R"([1,2,3,["click"]])", {}},
      {"positional short", R"([1,2,3])", C::Data},
      {"x 1e400", R"([1,1,1,{"kind":"click","x":1e400}])", C::Syntax},
      {"x 1e-400", R"([1,1,1,{"kind":"click","x":1e-400}])", {}},
      {"duplicate", R"({"shareId":1,"shareId":1,"generation":1,"sequence":1,"input":{"kind":"click"}})", C::Data},
      {"truncated", R"([1,1,1,{"kind":"cl)", C::Eof},
  };
  for (const auto& c : cases) {
    auto r = ControlInputFrame::read_json(c.text);
    if (!c.fails) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().cls, *c.fails) << c.name << ": " << r.error().message;
    }
  }
  auto one = ControlInputFrame::read_json(R"([1,2,3,{"kind":"click","x":1,"y":1e-400}])");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->input.x, 1.0);
  EXPECT_EQ(one->input.y, 0.0);
  // A minus sign makes a negative number, zero included.
  for (std::string_view sign : {"-1", "-0"}) {
    auto neg = ControlInputFrame::read_json(fmt::format(R"([1,{},1,{{"kind":"click"}}])", sign));
    ASSERT_FALSE(neg.ok()) << sign;
    EXPECT_EQ(neg.error().message, fmt::format("invalid value: integer `{}`, expected u64", sign));
  }
  auto missing = ControlInputFrame::read_json(R"({"input":{"kind":"click"},"sequence":1})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `shareId`");
}

TEST(TextChecks, AcceptOnlyCanonicalForms) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_participant_id_text(hex32));
  EXPECT_FALSE(is_participant_id_text("A" + hex32.substr(1)));
  EXPECT_TRUE(is_participant_id_text("0123456789"));
  for (std::size_t n : {0, 11, 31}) EXPECT_FALSE(is_participant_id_text(hex32.substr(0, n))) << n;

  const std::string a43(43, 'A');
  EXPECT_TRUE(is_public_key_text(a43));
  EXPECT_TRUE(is_key32_text(a43));
  EXPECT_FALSE(is_public_key_text(std::string(42, 'A') + "B"));
  EXPECT_FALSE(is_key32_text(std::string(42, 'A') + "B"));
  EXPECT_FALSE(is_key32_text(a43 + "="));

  const std::string sig = std::string(84, 'A') + "+/==";
  EXPECT_TRUE(is_signature_text(std::string(86, 'A') + "=="));
  EXPECT_FALSE(is_signature_text(std::string(84, 'A') + "-_=="));
  EXPECT_FALSE(is_signature_text(std::string(86, 'A')));

  EXPECT_FALSE(is_door_ciphertext_text(std::string(21, 'A')));
  EXPECT_TRUE(is_door_ciphertext_text(std::string(22, 'A')));
  EXPECT_TRUE(is_door_ciphertext_text(std::string(683, 'A')));
  EXPECT_FALSE(is_door_ciphertext_text(std::string(684, 'A')));
  EXPECT_FALSE(decode_b64url_canonical("AB", 0, 10).has_value());
  EXPECT_EQ(decode_b64url_canonical("AA", 1, 1)->size(), 1u);

  EXPECT_TRUE(is_sealed_text("s1:" + std::string(38, 'A')));
  EXPECT_FALSE(is_sealed_text("s1:" + std::string(36, 'A')));
  EXPECT_FALSE(is_sealed_text("s1:"));
  EXPECT_FALSE(is_sealed_text("S1:" + std::string(38, 'A')));
  EXPECT_FALSE(is_sealed_text("s1:" + std::string(38, 'A') + "=="));

  EXPECT_TRUE(is_room_id_text("ABCDEFGH2345"));
  EXPECT_FALSE(is_room_id_text("abcdefgh2345"));
}

}  // namespace
}  // namespace qev::proto
