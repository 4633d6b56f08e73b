// Control-channel framing: limits, reading order, unknown tags, the hello
// fallback, and a canonical frame for every kind.
#include <gtest/gtest.h>

#include <set>

#include "fixtures.hpp"
#include "qev/core/invite.hpp"
#include "qev/proto/ctl.hpp"

namespace qev::proto {
namespace {

using test::error_text;

// One fixed id fills the Uuid members in these tests: round, message, transfer and request ids. It
// is parsed from 32 bare hex digits; expected frames take to_string() instead of this literal,
// because the written form is longer (see EncodeRefusesOversizeFrames).
const Uuid kRound = *Uuid::parse("0123456789abcdef0123456789abcdef");

std::string decoded(std::string_view frame) {
  auto r = CtlMessage::decode(frame);
  if (!r.ok()) return text(r.error());
  return r->has_value() ? std::string(text((*r)->kind())) : "<none>";
}

// Several frames break more than one rule, and the expected text shows which check answers first.
// The sequence is size, nesting depth, JSON syntax, object, tag, then the members of the known
// kind.
TEST(CtlFraming, ChecksRunInOrder) {
  std::string chat = R"({"t":"chat","id":"0123456789abcdef0123456789abcdef","text":")";
  // The prefix is 60 bytes and the closing quote and brace are 2, so 16322 filler characters bring
  // the frame to exactly 16384. One added space in the table then crosses the limit without
  // changing the JSON value.
  std::string exact = chat + std::string(16384 - chat.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 16384u);
  struct Case {
    std::string_view name;
    std::string frame;
    std::string want;
  };
  // The 17-level frame ends in garbage yet reports depth, so the depth scan answers before the
  // parser. Brackets inside a string do not count, and an escaped quote does not end that string.
  // Tags match byte for byte: `Chat` is unknown, and its numeric text is not reported. Of two `t`
  // members the last one wins. A chat lacking `text` fails as JSON data, while an empty text
  // parses and is then refused as a missing field.
  const Case cases[] = {
      {"empty", "", "frame is empty"},
      // 16384 bytes pass the size check; the text then fails its own limit.
      {"16384 bytes", exact, "field `text` has an invalid value"},
      {"16385 bytes", exact + " ", "frame of 16385 bytes exceeds the limit of 16384 bytes"},
      {"one space", " ", "malformed JSON frame (Eof)"},
      {"trailing character", "{}x", "malformed JSON frame (Syntax)"},
      {"17 levels", std::string(17, '[') + "garbage", "JSON frame nests deeper than 16 levels"},
      {"16 levels", std::string(16, '[') + std::string(16, ']'), "frame is not a JSON object"},
      {"brackets in a string", R"({"t":"resync","a":"[[[[[[[[[[[[[[[[[[[["})", "resync"},
      {"after an escaped quote", R"({"t":"resync","a":"\"{{{{{{{{{{{{{{{{{{{{"})", "resync"},
      {"array", "[]", "frame is not a JSON object"},
      {"empty object", "{}", "frame has no message tag"},
      {"numeric tag", R"({"t":1})", "frame has no message tag"},
      {"future kind", R"({"t":"share.zoom","x":[1,2]})", "<none>"},
      {"other case", R"({"t":"Chat","text":5})", "<none>"},
      {"tag with space", R"({"t":"chat "})", "<none>"},
      {"resync with members", R"({"t":"resync","x":1})", "resync"},
      {"tag twice", R"({"t":"nothing","t":"reneg"})", "reneg"},
      {"chat without text", R"({"t":"chat","id":"0123456789abcdef0123456789abcdef"})", "malformed JSON frame (Data)"},
      {"chat with empty text", R"({"t":"chat","id":"0123456789abcdef0123456789abcdef","text":""})",
       "field `text` is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.frame), c.want) << c.name;

  // A repeated member takes its last value, here "b", and the unknown member `x` is ignored
  // instead of failing the frame.
  auto dup = CtlMessage::decode(R"({"t":"chat","id":"0123456789abcdef0123456789abcdef","text":"a","text":"b","x":1})");
  EXPECT_EQ(std::get<Chat>((*dup)->body).text, "b");
}

TEST(CtlFraming, EncodeRefusesOversizeFrames) {
  Chat big{kRound, std::string(4096, '\x01')};
  EXPECT_EQ(error_text(CtlMessage{big}.encode()), "frame of 24642 bytes exceeds the limit of 16384 bytes");
  // One byte over the text limit is refused by the field check. Unescaped, this frame would be
  // 4163 bytes, far below the frame limit, so the size check could not have caught it.
  EXPECT_EQ(error_text(CtlMessage{Chat{kRound, std::string(4097, 'x')}}.encode()),
            "field `text` has an invalid value");
}

// Pins the exact bytes of the wire format. A changed member name, member order or rule for
// omitting optional members fails here, even if encode and decode still agree with each other.
TEST(CtlCodec, EveryKindHasOneCanonicalFrame) {
  // The code is generated at run time, so the expected contact.card frame has to be built from
  // code->str() and cannot be a fixed literal.
  auto code = core::InviteCode::generate();
  ASSERT_TRUE(code.ok());
  const std::string pid = test::kAlice;
  const std::string sig = test::kSig;
  // The challenge travels as a JSON array of 32 numbers: 255, thirty zeros, then 1. Different
  // values at the two ends expose a reversed or shortened array. The digest below is also 32 bytes
  // but is written as 64 hex digits.
  std::array<std::uint8_t, 32> challenge{};
  challenge[0] = 255;
  challenge[31] = 1;
  std::string challenge_json = "[255";
  for (int i = 1; i < 31; ++i) challenge_json += ",0";
  challenge_json += ",1]";
  const std::string r = kRound.to_string();
  struct Case {
    CtlMessage message;
    std::string frame;
  };
  // hwEnc and the three flags set further down keep their defaults here, and the first expected
  // frame leaves them out.
  Caps caps;
  caps.dec = {VideoCodec::Vp8, VideoCodec::H264};
  caps.cores = 8;
  caps.files = true;
  caps.maxFile = 268435456;
  caps.control = true;
  Caps all = caps;
  // An engaged but empty list is written as "hwEnc":[], which differs from the unset optional that
  // is omitted. Both forms have to survive the round trip.
  all.hwEnc = std::vector<VideoCodec>{};
  all.controlHeldSyncV1 = all.ovidraProofV2 = all.recordingConsentV2 = true;
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  // The outer braces build the CtlMessage and the inner ones its body. Kinds with optional members
  // have two rows where both the present and the absent form matter, such as share.start with and
  // without a codec. Integer members are tried at their upper ends: 4294967295 for a share id and
  // 18446744073709551615 for a file size, which a double could not hold exactly. The 0x7f byte and
  // the non-ASCII letters are written unescaped. A raw string does not process escapes, so 0x7f
  // needs an ordinary literal beside it.
  const Case cases[] = {
      {{Hello{1, "qev", "0.19.2", "linux", caps}},
       R"({"t":"hello","v":1,"app":"qev","ver":"0.19.2","os":"linux","caps":{"dec":["vp8","h264"],"cores":8,"files":true,"maxFile":268435456,"control":true}})"},
      {{Hello{1, "qev", "1", "linux", all}},
       R"({"t":"hello","v":1,"app":"qev","ver":"1","os":"linux","caps":{"dec":["vp8","h264"],"hwEnc":[],"cores":8,"files":true,"maxFile":268435456,"control":true,"controlHeldSyncV1":true,"ovidraProofV2":true,"recordingConsentV2":true}})"},
      {{RecordingRequest{kRound}}, R"({"t":"recording.request","round":")" + r + R"("})"},
      {{RecordingConsent{kRound, true}}, R"({"t":"recording.consent","round":")" + r + R"(","accept":true})"},
      {{RecordingState{kRound, RecordingPhase::Stopped, RecordingStopReason::Timeout,
                       {*core::ParticipantId::parse(pid)}}},
       R"({"t":"recording.state","round":")" + r + R"(","state":"stopped","stopReason":"timeout","consenters":[")" +
           pid + R"("]})"},
      {{DecisionUpdate{kRound, kRound, 2, 1700000000000, "Ship it\tnow"}},
       R"({"t":"decision.update","round":")" + r + R"(","id":")" + r +
           R"(","revision":2,"keptAtMs":1700000000000,"text":"Ship it\tnow"})"},
      {{IdentityBind{{test::kPubkey, sig}}},
       R"({"t":"identity.bind","pubkey":")" + test::kPubkey + R"(","sig":")" + sig + R"("})"},
      {{ContactCard{test::kPubkey, code->str(), sig}},
       R"({"t":"contact.card","pubkey":")" + test::kPubkey + R"(","code":")" + code->str() + R"(","sig":")" + sig +
           R"("})"},
      {{OvidraChallenge{challenge, 5}},
       R"({"t":"ovidra.challenge","challenge":)" + challenge_json + R"(,"refreshId":5})"},
      {{OvidraChallenge{challenge, std::nullopt}}, R"({"t":"ovidra.challenge","challenge":)" + challenge_json + "}"},
      {{OvidraRefresh{3}}, R"({"t":"ovidra.refresh","requestId":3})"},
      {{OvidraProof{challenge, "a1_" + pid, sig}},
       R"({"t":"ovidra.proof","challenge":)" + challenge_json + R"(,"seed":"a1_)" + pid + R"(","sig":")" + sig +
           R"("})"},
      {{Resync{}}, R"({"t":"resync"})"},
      {{Reneg{}}, R"({"t":"reneg"})"},
      {{Speaking{true}}, R"({"t":"speaking","on":true})"},
      {{ShareStart{4, ShareSurface::Monitor, 1920, 1080, Marks::Burned, VideoCodec::Vp9}},
       R"({"t":"share.start","id":4,"surface":"monitor","w":1920,"h":1080,"marks":"burned","codec":"vp9"})"},
      {{ShareStart{4, ShareSurface::Window, 1, 32768, Marks::Vector, std::nullopt}},
       R"({"t":"share.start","id":4,"surface":"window","w":1,"h":32768,"marks":"vector"})"},
      {{ShareStop{4294967295u}}, R"({"t":"share.stop","id":4294967295})"},
      {{SharePause{7, false}}, R"({"t":"share.pause","id":7,"on":false})"},
      {{StrokeEnd{9, 65535}}, R"({"t":"stroke.end","sid":9,"seq":65535})"},
      {{Chat{kRound, "Grüße \"ok\" \x7f"}},
       R"({"t":"chat","id":")" + r + R"(","text":"Grüße \"ok\" )" "\x7f" R"("})"},
      {{FileOffer{kRound, "", 18446744073709551615u}},
       R"({"t":"file.offer","tid":")" + r + R"(","name":"","size":18446744073709551615})"},
      {{FileAccept{kRound}}, R"({"t":"file.accept","tid":")" + r + R"("})"},
      {{FileDecline{kRound, DeclineReason::Busy}}, R"({"t":"file.decline","tid":")" + r + R"(","reason":"busy"})"},
      {{FileDone{kRound, digest}},
       R"({"t":"file.done","tid":")" + r + R"(","sha256":"ab)" + std::string(62, '0') + R"("})"},
      {{FileCancel{kRound, CancelBy::Receiver, std::nullopt}},
       R"({"t":"file.cancel","tid":")" + r + R"(","by":"receiver"})"},
      {{FileCancel{kRound, CancelBy::Sender, CancelReason::Stalled}},
       R"({"t":"file.cancel","tid":")" + r + R"(","by":"sender","reason":"stalled"})"},
      {{ControlRequest{0, kRound}}, R"({"t":"control.request","shareId":0,"requestId":")" + r + R"("})"},
      {{ControlCancel{1, kRound}}, R"({"t":"control.cancel","shareId":1,"requestId":")" + r + R"("})"},
      {{ControlGranted{1, kRound, 6}},
       R"({"t":"control.granted","shareId":1,"requestId":")" + r + R"(","generation":6})"},
      {{ControlDenied{1, kRound}}, R"({"t":"control.denied","shareId":1,"requestId":")" + r + R"("})"},
      {{ControlRevoked{1, 6}}, R"({"t":"control.revoked","shareId":1,"generation":6})"},
  };
  // Collects the distinct kinds seen in the table, so two rows of the same kind count once.
  std::set<CtlKind> kinds;
  for (const auto& c : cases) {
    kinds.insert(c.message.kind());
    // ASSERT ends the test on failure, which matters because the next line dereferences the
    // result.
    auto written = c.message.encode();
    ASSERT_TRUE(written.ok()) << text(c.message.kind()) << ": " << error_text(written);
    EXPECT_EQ(*written, c.frame);
    auto back = CtlMessage::decode(*written);
    // Success alone is not enough: an unknown tag also decodes without error but leaves the
    // optional empty, and the double dereference below needs a message.
    ASSERT_TRUE(back.ok() && back->has_value()) << c.frame << ": " << error_text(back);
    EXPECT_EQ(**back, c.message) << c.frame;
    // The tag text and the kind have to map to each other in both directions.
    EXPECT_EQ(ctl_kind_from_tag(text(c.message.kind())), c.message.kind());
  }
  // Makes the table complete: a kind added to the enumeration and its count, but without a row
  // here, fails this comparison.
  EXPECT_EQ(kinds.size(), CTL_KIND_COUNT);
}

// When the members of a hello cannot be read, decode still returns the version if `v` is readable
// and differs from 1, so the receiver can tell a version mismatch from a broken frame. With
// version 1 the same defect stays an error.
TEST(CtlHello, UnreadableBodyOfAnotherVersion) {
  struct Case {
    std::string_view name;
    std::string frame;
    std::string want;  // "v=N" for a version-only hello
  };
  // `v` has to be a plain unsigned 32-bit integer for the fallback to apply. 4294967295 is the
  // largest value and passes; 4294967296, -1, -0 and 2.0 do not, and neither does a hello without
  // `v`.
  const Case cases[] = {
      {"v 2 without caps", R"({"t":"hello","v":2})", "v=2"},
      {"v 4294967295 bad app", R"({"t":"hello","v":4294967295,"app":1})", "v=4294967295"},
      {"v 1 without caps", R"({"t":"hello","v":1,"app":"qev","ver":"1","os":"linux"})", "malformed JSON frame (Data)"},
      {"v -1", R"({"t":"hello","v":-1})", "malformed JSON frame (Data)"},
      {"v -0", R"({"t":"hello","v":-0})", "malformed JSON frame (Data)"},
      {"v 2.0", R"({"t":"hello","v":2.0})", "malformed JSON frame (Data)"},
      {"v 4294967296", R"({"t":"hello","v":4294967296})", "malformed JSON frame (Data)"},
      {"no v", R"({"t":"hello"})", "malformed JSON frame (Data)"},
  };
  for (const auto& c : cases) {
    auto r = CtlMessage::decode(c.frame);
    std::string got = !r.ok() ? text(r.error()) : "v=" + std::to_string(std::get<Hello>((*r)->body).v);
    EXPECT_EQ(got, c.want) << c.name;
    if (r.ok()) {
      // Compares the whole body, so nothing from the unreadable members may leak into the fallback
      // hello.
      EXPECT_EQ(std::get<Hello>((*r)->body), Hello::version_only(std::get<Hello>((*r)->body).v));
    }
  }
  // The fallback depends on a failed read, not on the version number alone. This version 2 hello
  // has the required members, so its `app` is kept and the unknown `later` is ignored.
  auto readable = CtlMessage::decode(
      R"({"t":"hello","v":2,"app":"x","ver":"9","os":"mac","caps":{"dec":[],"cores":1,"files":false,"maxFile":0,"later":{}}})");
  ASSERT_TRUE(readable.ok());
  EXPECT_EQ(std::get<Hello>((*readable)->body).app, "x");
}

TEST(CtlHello, CapsReadingRules) {
  // Wraps the caps text in an otherwise complete version 1 hello, so a bad caps object shows up as
  // an error and is not hidden by the version fallback. The summary is the dec codecs, a bar, the
  // hwEnc codecs, then cores and control. For example, an empty dec, hwEnc [1,"av1"], 8 cores and
  // control give "|hw:av1,|cores=8|control".
  auto caps_of = [](std::string caps) -> std::string {
    auto r = CtlMessage::decode(R"({"t":"hello","v":1,"app":"qev","ver":"1","os":"linux","caps":)" + caps + "}");
    if (!r.ok()) return text(r.error());
    const Caps& c = std::get<Hello>((*r)->body).caps;
    std::string s;
    for (auto v : c.dec) s += std::string(text(v)) + ",";
    s += "|";
    // The "hw:" mark is added even for an empty list; without it, an empty list and an unset one
    // would give the same summary.
    if (c.hwEnc) {
      s += "hw:";
      for (auto v : *c.hwEnc) s += std::string(text(v)) + ",";
    }
    s += "|cores=" + std::to_string(c.cores) + (c.control ? "|control" : "");
    return s;
  };
  // Holds the other required members without the closing brace, so a case can still append a
  // member such as `control` before it ends the object.
  const std::string rest = R"("cores":8,"files":true,"maxFile":1)";
  EXPECT_EQ(caps_of(R"({"dec":[],)" + rest + "}"), "||cores=8");
  // The list itself is strict: null, a string or an object in place of the array fails the frame.
  EXPECT_EQ(caps_of(R"({"dec":null,)" + rest + "}"), "malformed JSON frame (Data)");
  EXPECT_EQ(caps_of(R"({"dec":"vp8",)" + rest + "}"), "malformed JSON frame (Data)");
  EXPECT_EQ(caps_of(R"({"dec":{},)" + rest + "}"), "malformed JSON frame (Data)");
  // The entries are lenient: names in the wrong case, unknown codecs and values that are not
  // strings are dropped. Order and repeats are kept, so six entries leave vp8 twice.
  EXPECT_EQ(caps_of(R"({"dec":["VP8","vp8",7,null,"h265","vp8"],)" + rest + "}"), "vp8,vp8,||cores=8");
  // Unlike dec, hwEnc may be null, and that reads the same as leaving it out.
  EXPECT_EQ(caps_of(R"({"dec":[],"hwEnc":null,)" + rest + "}"), "||cores=8");
  EXPECT_EQ(caps_of(R"({"dec":[],"hwEnc":[],)" + rest + "}"), "|hw:|cores=8");
  EXPECT_EQ(caps_of(R"({"dec":[],"hwEnc":[1,"av1"],)" + rest + R"(,"control":true})"), "|hw:av1,|cores=8|control");
  // The last of two `cores` members wins, 8 over 2, as with repeated members elsewhere in a frame.
  EXPECT_EQ(caps_of(R"({"dec":[],"cores":2,"files":true,"maxFile":1,"cores":8})"), "||cores=8");
  // `cores` takes an unsigned 32-bit integer: one past the maximum, a negative number, a fraction
  // and a quoted number are refused.
  for (std::string bad : {"4294967296", "-1", "8.0", "\"8\""})
    EXPECT_EQ(caps_of(R"({"dec":[],"files":true,"maxFile":1,"cores":)" + bad + "}"), "malformed JSON frame (Data)")
        << bad;
  // maxFile accepts the full unsigned 64-bit range, and an unknown caps member is skipped.
  EXPECT_EQ(caps_of(R"({"dec":[],"cores":1,"files":true,"maxFile":18446744073709551615,"future":[1]})"), "||cores=1");
  // A missing `control` reads as false, but an explicit null is an error.
  EXPECT_EQ(caps_of(R"({"dec":[],"cores":1,"files":true,"maxFile":1,"control":null})"), "malformed JSON frame (Data)");
  EXPECT_EQ(caps_of("[]"), "malformed JSON frame (Data)");
}

}  // namespace
}  // namespace qev::proto
