// Checks of the records inside control messages, in both directions.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "qev/core/invite.hpp"
#include "qev/proto/ctl.hpp"
#include "qev/proto/input.hpp"

namespace qev::proto {
namespace {

using test::error_text;

const Uuid kId = *Uuid::parse("{01234567-89AB-CDEF-0123-456789ABCDEF}");
const std::string kIdText = "01234567-89ab-cdef-0123-456789abcdef";

std::string encoded(CtlBody body) {
  auto r = CtlMessage{std::move(body)}.encode();
  return r.ok() ? "<ok>" : text(r.error());
}

// "<ok>", "<none>" or the error; a share announcement also shows its codec.
std::string decoded(const std::string& frame) {
  auto r = CtlMessage::decode(frame);
  if (!r.ok()) return text(r.error());
  if (!r->has_value()) return "<none>";
  if (const auto* s = std::get_if<ShareStart>(&(*r)->body))
    return s->codec ? fmt::format("<ok codec={}>", text(*s->codec)) : "<ok codec=none>";
  return "<ok>";
}

TEST(CtlRecords, ValidationRefusesInBothDirections) {
  auto code = core::InviteCode::generate();
  ASSERT_TRUE(code.ok());
  const std::string grouped = code->grouped();
  const std::string pid = test::kAlice;
  auto ids = [](std::vector<std::string> texts) {
    std::vector<core::ParticipantId> out;
    for (auto& t : texts) out.push_back(*core::ParticipantId::parse(t));
    return out;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 385; ++i) many.push_back(fmt::format("{:032x}", i + 1));
  std::vector<std::string> most(many.begin(), many.begin() + 384);
  DecisionUpdate d{kId, kId, 1, 0, "x"};
  auto dec = [&](std::function<void(DecisionUpdate&)> f) {
    DecisionUpdate c = d;
    f(c);
    return c;
  };
  struct Case {
    std::string_view name;
    CtlBody body;
    std::string want;
  };
  const Case cases[] = {
      {"w 0", ShareStart{1, ShareSurface::Window, 0, 1, Marks::Vector, {}}, "field `w` has an invalid value"},
      {"w 32769", ShareStart{1, ShareSurface::Window, 32769, 1, Marks::Vector, {}}, "field `w` has an invalid value"},
      {"w checked first", ShareStart{1, ShareSurface::Window, 40000, 0, Marks::Vector, {}},
       "field `w` has an invalid value"},
      {"h 0", ShareStart{1, ShareSurface::Window, 1, 0, Marks::Vector, {}}, "field `h` has an invalid value"},
      {"decision blank", dec([](auto& x) { x.text = " \t\r\n"; }), "field `decision.update` has an invalid value"},
      {"decision 4096 bytes", dec([](auto& x) { x.text = std::string(4096, 'a'); }), "<ok>"},
      {"decision 4097 bytes", dec([](auto& x) { x.text = std::string(4097, 'a'); }),
       "field `decision.update` has an invalid value"},
      {"decision tab, line break, U+0085", dec([](auto& x) { x.text = "a\tb\nc\xc2\x85" "d"; }), "<ok>"},
      {"decision U+0007", dec([](auto& x) { x.text = "a\x07"; }), "field `decision.update` has an invalid value"},
      {"decision U+009B", dec([](auto& x) { x.text = "a\xc2\x9b"; }), "field `decision.update` has an invalid value"},
      {"decision keptAtMs last ms", dec([](auto& x) { x.keptAtMs = 253402300799999; }), "<ok>"},
      {"decision keptAtMs year 10000", dec([](auto& x) { x.keptAtMs = 253402300800000; }),
       "field `decision.update` has an invalid value"},
      {"decision revision 0", dec([](auto& x) { x.revision = 0; }), "field `decision.update` has an invalid value"},
      {"decision nil round", dec([](auto& x) { x.round = Uuid{}; }), "field `decision.update` has an invalid value"},
      {"decision nil id", dec([](auto& x) { x.id = Uuid{}; }), "field `decision.update` has an invalid value"},
      {"bind sig 87", IdentityBind{{test::kPubkey, test::kSig.substr(1)}}, "field `identity.bind` has an invalid value"},
      {"bind sig 89", IdentityBind{{test::kPubkey, test::kSig + "A"}}, "field `identity.bind` has an invalid value"},
      {"bind bad key", IdentityBind{{std::string(42, 'A') + "B", test::kSig}},
       "field `identity.bind` has an invalid value"},
      {"card ok", ContactCard{test::kPubkey, code->str(), test::kSig}, "<ok>"},
      {"card grouped code", ContactCard{test::kPubkey, grouped, test::kSig}, "field `contact.card` has an invalid value"},
      {"card bad code", ContactCard{test::kPubkey, "nonsense", test::kSig}, "field `contact.card` has an invalid value"},
      {"state stopped without reason", RecordingState{kId, RecordingPhase::Stopped, {}, {}},
       "field `stopReason` has an invalid value"},
      {"state active with reason", RecordingState{kId, RecordingPhase::Active, RecordingStopReason::Ended, {}},
       "field `stopReason` has an invalid value"},
      {"state nil round", RecordingState{Uuid{}, RecordingPhase::Idle, {}, {}}, "field `round` has an invalid value"},
      {"385 consenters", RecordingState{kId, RecordingPhase::Active, {}, ids(many)},
       "field `consenters` has an invalid value"},
      {"384 consenters", RecordingState{kId, RecordingPhase::Active, {}, ids(most)}, "<ok>"},
      {"repeated consenter", RecordingState{kId, RecordingPhase::Active, {}, ids({pid, pid})},
       "field `consenters` has an invalid value"},
      {"consenters out of order", RecordingState{kId, RecordingPhase::Active, {}, ids({test::kBob, pid})},
       "field `consenters` has an invalid value"},
      {"legacy consenter", RecordingState{kId, RecordingPhase::Active, {}, ids({"0123456789"})},
       "field `consenters` has an invalid value"},
      {"request nil round", RecordingRequest{}, "field `round` has an invalid value"},
      {"consent nil round", RecordingConsent{}, "field `round` has an invalid value"},
      {"refreshId 0", OvidraChallenge{{}, 0}, "field `refreshId` has an invalid value"},
      {"requestId 0", OvidraRefresh{0}, "field `requestId` has an invalid value"},
      {"proof upper-case seed", OvidraProof{{}, "a1_0123456789ABCDEF0123456789abcdef", test::kSig},
       "field `ovidra.proof` has an invalid value"},
      {"proof sig 86", OvidraProof{{}, "a1_" + pid, std::string(86, 'A')}, "field `ovidra.proof` has an invalid value"},
      {"decline unknown", FileDecline{kId, DeclineReason::Unknown}, "value of field `reason` cannot be sent"},
      {"cancel unknown", FileCancel{kId, CancelBy::Sender, CancelReason::Unknown},
       "value of field `reason` cannot be sent"},
      {"granted generation 0", ControlGranted{1, kId, 0}, "field `control.granted` has an invalid value"},
      {"granted nil request", ControlGranted{1, Uuid{}, 3}, "field `control.granted` has an invalid value"},
      {"request nil id", ControlRequest{0, Uuid{}}, "field `requestId` has an invalid value"},
      {"denied nil id", ControlDenied{0, Uuid{}}, "field `requestId` has an invalid value"},
      {"revoked generation 0", ControlRevoked{0, 0}, "field `generation` has an invalid value"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.body), c.want) << c.name;

  // The same checks run on received frames.
  auto byte_array = [](int n, int last) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i + 1 == n ? last : 0);
    return s + "]";
  };
  const std::string ok_uuid = kIdText;
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  auto share_with_codec = [](std::string codec) {
    return R"({"t":"share.start","id":1,"surface":"window","w":1,"h":1,"marks":"vector","codec":)" + codec + "}";
  };
  const struct {
    std::string_view name;
    std::string frame;
    std::string want;
  } received[] = {
      {"granted generation 0", R"({"t":"control.granted","shareId":1,"requestId":")" + ok_uuid + R"(","generation":0})",
       "field `control.granted` has an invalid value"},
      {"request nil", R"({"t":"recording.request","round":")" + nil + R"("})", "field `round` has an invalid value"},
      {"request upper case", R"({"t":"recording.request","round":"01234567-89AB-CDEF-0123-456789ABCDEF"})", "<ok>"},
      {"request urn", R"({"t":"recording.request","round":"urn:uuid:)" + ok_uuid + R"("})", "<ok>"},
      {"request bad uuid", R"({"t":"recording.request","round":"0123"})", "malformed JSON frame (Data)"},
      {"null stopReason", R"({"t":"recording.state","round":")" + ok_uuid + R"(","state":"stopped","stopReason":null,"consenters":[]})",
       "malformed JSON frame (Data)"},
      {"state recording", R"({"t":"recording.state","round":")" + ok_uuid + R"(","state":"recording","consenters":[]})",
       "malformed JSON frame (Data)"},
      {"stopReason unknown", R"({"t":"recording.state","round":")" + ok_uuid + R"(","state":"stopped","stopReason":"unknown","consenters":[]})",
       "malformed JSON frame (Data)"},
      {"consenter upper case", R"({"t":"recording.state","round":")" + ok_uuid + R"(","state":"idle","consenters":["ABCDEF0123"]})",
       "malformed JSON frame (Data)"},
      {"consenter number", R"({"t":"recording.state","round":")" + ok_uuid + R"(","state":"idle","consenters":[1]})",
       "malformed JSON frame (Data)"},
      {"challenge of 31", R"({"t":"ovidra.challenge","challenge":)" + byte_array(31, 0) + "}", "malformed JSON frame (Data)"},
      {"challenge of 33", R"({"t":"ovidra.challenge","challenge":)" + byte_array(33, 0) + "}", "malformed JSON frame (Data)"},
      {"challenge with 256", R"({"t":"ovidra.challenge","challenge":)" + byte_array(32, 256) + "}",
       "malformed JSON frame (Data)"},
      {"null refreshId is absent", R"({"t":"ovidra.challenge","refreshId":null,"challenge":)" + byte_array(32, 255) + "}",
       "<ok>"},
      {"requestId 4294967296", R"({"t":"ovidra.refresh","requestId":4294967296})", "malformed JSON frame (Data)"},
      {"seq 65536", R"({"t":"stroke.end","sid":1,"seq":65536})", "malformed JSON frame (Data)"},
      {"seq 65535", R"({"t":"stroke.end","sid":1,"seq":65535})", "<ok>"},
      {"surface Window", R"({"t":"share.start","id":1,"surface":"Window","w":1,"h":1,"marks":"vector"})",
       "malformed JSON frame (Data)"},
      {"marks burn", R"({"t":"share.start","id":1,"surface":"window","w":1,"h":1,"marks":"burn"})",
       "malformed JSON frame (Data)"},
      {"codec h264", share_with_codec(R"("h264")"), "<ok codec=h264>"},
      {"codec H264", share_with_codec(R"("H264")"), "<ok codec=none>"},
      {"codec h265", share_with_codec(R"("h265")"), "<ok codec=none>"},
      {"codec 3", share_with_codec("3"), "<ok codec=none>"},
      {"codec null", share_with_codec("null"), "<ok codec=none>"},
      {"codec {}", share_with_codec("{}"), "<ok codec=none>"},
      {"decline unknown reason received", R"({"t":"file.decline","tid":")" + ok_uuid + R"(","reason":"unknown"})", "<ok>"},
      {"cancel without by", R"({"t":"file.cancel","tid":")" + ok_uuid + R"("})", "malformed JSON frame (Data)"},
      {"cancel by someone", R"({"t":"file.cancel","tid":")" + ok_uuid + R"(","by":"peer"})", "malformed JSON frame (Data)"},
      {"cancel by 1", R"({"t":"file.cancel","tid":")" + ok_uuid + R"(","by":1,"reason":null})", "<ok>"},
      {"offer size -1", R"({"t":"file.offer","tid":")" + ok_uuid + R"(","name":"a","size":-1})", "malformed JSON frame (Data)"},
      {"offer size -0", R"({"t":"file.offer","tid":")" + ok_uuid + R"(","name":"a","size":-0})", "malformed JSON frame (Data)"},
      {"stop id -0", R"({"t":"share.stop","id":-0})", "malformed JSON frame (Data)"},
      {"cancel by -0", R"({"t":"file.cancel","tid":")" + ok_uuid + R"(","by":-0})", "malformed JSON frame (Data)"},
      {"offer size 1.5", R"({"t":"file.offer","tid":")" + ok_uuid + R"(","name":"a","size":1.5})", "malformed JSON frame (Data)"},
      {"done sha 63", R"({"t":"file.done","tid":")" + ok_uuid + R"(","sha256":")" + std::string(63, 'a') + R"("})",
       "malformed JSON frame (Data)"},
      {"done sha G", R"({"t":"file.done","tid":")" + ok_uuid + R"(","sha256":"G)" + std::string(63, 'a') + R"("})",
       "malformed JSON frame (Data)"},
      {"shareId 4294967296", R"({"t":"control.request","shareId":4294967296,"requestId":")" + ok_uuid + R"("})",
       "malformed JSON frame (Data)"},
      {"extra member", R"({"t":"control.revoked","shareId":0,"generation":1,"v2":{"x":1}})", "<ok>"},
  };
  for (const auto& c : received) EXPECT_EQ(decoded(c.frame), c.want) << c.name;
}

TEST(CtlRecords, ReasonsReadLeniently) {
  const std::string tid = kIdText;
  auto decline = [&](std::string reason) {
    auto r = CtlMessage::decode(R"({"t":"file.decline","tid":")" + tid + R"(","reason":)" + reason + "}");
    return r.ok() && r->has_value() ? std::string(text(std::get<FileDecline>((*r)->body).reason)) : "<error>";
  };
  EXPECT_EQ(decline("\"busy\""), "busy");
  EXPECT_EQ(decline("\"Busy\""), "unknown");
  EXPECT_EQ(decline("\"quota\""), "unknown");
  EXPECT_EQ(decline("2"), "busy");
  EXPECT_EQ(decline("9"), "unknown");
  EXPECT_EQ(decline("-1"), "unknown");
  EXPECT_EQ(decline("-0"), "unknown");
  EXPECT_EQ(decline("null"), "<error>");
  auto cancel = CtlMessage::decode(R"({"t":"file.cancel","tid":")" + tid + R"(","by":"sender","reason":"later"})");
  ASSERT_TRUE(cancel.ok());
  const auto& c = std::get<FileCancel>((*cancel)->body);
  EXPECT_EQ(c.reason, CancelReason::Unknown);
  EXPECT_EQ(error_text(CtlMessage{c}.encode()), "value of field `reason` cannot be sent");
  auto upper = CtlMessage::decode(R"({"t":"file.done","tid":")" + tid + R"(","sha256":")" + std::string(64, 'A') + R"("})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*CtlMessage{**upper}.encode(),
            R"({"t":"file.done","tid":")" + tid + R"(","sha256":")" + std::string(64, 'a') + R"("})");
}

TEST(Uuid, ReadsEveryStandardFormWritesOne) {
  for (std::string t : {"0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789ABCDEF",
                        "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
                        "urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF",
                        "URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "urn:Uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    auto u = Uuid::parse(t);
    ASSERT_TRUE(u.has_value()) << t;
    EXPECT_EQ(u->to_string(), "01234567-89ab-cdef-0123-456789abcdef");
  }
  for (std::string t : {"", "01234567-89ab-cdef-0123_456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef",
                        "0123456789abcdef0123456789abcdeg", "urn:uuid;01234567-89ab-cdef-0123-456789abcdef",
                        "urn-uuid:01234567-89ab-cdef-0123-456789abcdef"})
    EXPECT_FALSE(Uuid::parse(t).has_value()) << t;
  EXPECT_TRUE(Uuid::parse("00000000000000000000000000000000")->is_nil());
}

TEST(CodecList, KeepsKnownNamesInOrder) {
  std::vector<nlohmann::json> elements{1, "vp8", "VP9", "h265", nullptr, "h264", "vp8", nlohmann::json::array()};
  EXPECT_EQ(read_codec_list(elements), (std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::H264, VideoCodec::Vp8}));
  EXPECT_TRUE(read_codec_list({}).empty());
  auto ids = read_participant_id_list({"0123456789", test::kAlice});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  auto bad = read_participant_id_list({test::kAlice, "0123456789ABCDEF0123456789abcdef"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().cls, JsonErrorClass::Data);
  EXPECT_EQ(bad.error().message, "a participant id is 32 lower-case hex characters (a legacy label has 10)");
  for (auto c : {VideoCodec::Vp8, VideoCodec::Vp9, VideoCodec::Av1, VideoCodec::H264})
    EXPECT_EQ(parse_video_codec(text(c)), c);
}

}  // namespace
}  // namespace qev::proto

namespace qev::proto {
namespace {

template <class E, class Parse>
void expect_round_trip(int count, Parse parse) {
  for (int i = 0; i < count; ++i) {
    auto v = static_cast<E>(i);
    EXPECT_EQ(parse(text(v)), std::optional<E>(v)) << text(v);
  }
}

TEST(WireEnums, NamesRoundTrip) {
  expect_round_trip<EnvelopeType>(10, parse_envelope_type);
  expect_round_trip<ControlInputKind>(10, parse_control_input_kind);
  expect_round_trip<CtlKind>(CTL_KIND_COUNT, ctl_kind_from_tag);
  expect_round_trip<ShareSurface>(2, parse_share_surface);
  expect_round_trip<Marks>(2, parse_marks);
  expect_round_trip<RecordingPhase>(5, parse_recording_phase);
  expect_round_trip<RecordingStopReason>(3, parse_recording_stop_reason);
  expect_round_trip<CancelBy>(2, parse_cancel_by);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parse_decline_reason(text(static_cast<DeclineReason>(i))), static_cast<DeclineReason>(i));
    EXPECT_EQ(parse_cancel_reason(text(static_cast<CancelReason>(i))), static_cast<CancelReason>(i));
  }
  EXPECT_EQ(parse_envelope_type("JOIN"), std::nullopt);
  EXPECT_EQ(ctl_kind_from_tag("Chat"), std::nullopt);
}

}  // namespace
}  // namespace qev::proto
