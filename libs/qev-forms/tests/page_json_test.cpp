// Events and replies to the windows as byte-exact golden texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qev/forms/events.hpp"
#include "qev/forms/replies.hpp"

namespace qev::forms {
namespace {

// For checks where only the text matters. The result passed in must hold a record; the failing
// case further down inspects the result directly instead.
std::string payload(const WriteResult<EventRecord>& r) {
  return r.value().payload;
}

TEST(EventPayloads, GoldenTexts) {
  // A toast without a key still writes the member, as null.
  EXPECT_EQ(payload(to_event(ToastPayload{"Gespeichert", ToastKind::Success, std::nullopt})),
            R"({"text":"Gespeichert","kind":"success","key":null})");
  // The caller gives only the text; the helper adds the error kind and the fixed key
  // recording-consent.
  auto consent = to_event(recording_consent_refused("Die Aufnahme wurde abgelehnt.")).value();
  EXPECT_EQ(consent.name, "qev://toast");
  EXPECT_EQ(consent.payload,
            R"({"text":"Die Aufnahme wurde abgelehnt.","kind":"error","key":"recording-consent"})");
  EXPECT_EQ(payload(to_event(ToastPayload{"a\"b\\c\nd\x01 ä", ToastKind::Info, "k"})),
            "{\"text\":\"a\\\"b\\\\c\\nd\\u0001 ä\",\"kind\":\"info\",\"key\":\"k\"}");

  // JSON has no way to write NaN, so such a coordinate becomes null while its point stays in the
  // list.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All five members are written for all kinds, with null or [] where a kind does not use one.
  // Floats are written in short form: 0.1f gives 0.1, not the longer digits it has as a double,
  // and whole values keep a decimal point, as in 0.0.
  const std::pair<PointerEvent, std::string_view> pointer[] = {
      {PointerEvent::clear("p1"),
       R"({"peerId":"p1","kind":"clear","point":null,"sid":null,"points":[]})"},
      {PointerEvent::pointer("p1", {0.5f, 0.1f}),
       R"({"peerId":"p1","kind":"pointer","point":{"x":0.5,"y":0.1},"sid":null,"points":[]})"},
      {PointerEvent::pointer_off("p1"),
       R"({"peerId":"p1","kind":"pointerOff","point":null,"sid":null,"points":[]})"},
      {PointerEvent::stroke("p1", 7, {{0, 1}, {nan, 0.25f}}),
       R"({"peerId":"p1","kind":"stroke","point":null,"sid":7,"points":[{"x":0.0,"y":1.0},{"x":null,"y":0.25}]})"},
      {PointerEvent::stroke_end("p1", 4294967295u),
       R"({"peerId":"p1","kind":"strokeEnd","point":null,"sid":4294967295,"points":[]})"},
  };
  for (const auto& [event, text] : pointer) {
    auto record = to_event(event).value();
    EXPECT_EQ(record.name, "qev://ptr");
    EXPECT_EQ(record.payload, text);
  }
  // Wire coordinates are divided by 65535, not 65536, so that the largest value lands exactly on
  // 1.0.
  EXPECT_EQ(norm_point_from_wire(65535, 0), (NormPoint{1.0f, 0.0f}));
  // There is no exact middle on the wire: 32768 / 65535 is slightly above one half.
  EXPECT_EQ(norm_point_from_wire(32768, 13107).x, 32768.0f / 65535.0f);

  // While the download runs, an unknown total stays null. The last report fills it with the amount
  // downloaded, 12 of 12, but keeps a total that was known, 12 of 900.
  EXPECT_EQ(payload(to_event(UpdateProgress::during(10, std::nullopt))),
            R"({"downloaded":10,"total":null,"installing":false})");
  EXPECT_EQ(payload(to_event(UpdateProgress::last(12, std::nullopt))),
            R"({"downloaded":12,"total":12,"installing":false})");
  EXPECT_EQ(payload(to_event(UpdateProgress::last(12, 900))),
            R"({"downloaded":12,"total":900,"installing":false})");
  // This event name has a different prefix from the toast and pointer events, so the prefix cannot
  // be assumed.
  EXPECT_EQ(to_event(UpdateProgress{}).value().name, "tavro://update-progress");

  // Without a tab to go to there is no event at all, rather than an event with a null payload.
  EXPECT_EQ(to_event(std::optional<SettingsNavigate>()), std::nullopt);
  EXPECT_EQ(to_event(SettingsNavigate{SettingsTab::Video}),
            (EventRecord{"settings://navigate", R"({"tab":"video"})"}));
  // An event without data carries the four letters null, which is valid JSON; an empty string
  // would not be.
  EXPECT_EQ(empty_event(kPanelStartCallEvent), (EventRecord{"panel://start-call", "null"}));
  EXPECT_EQ(empty_event(kPanelHiddenEvent).payload, "null");
}

TEST(EventPayloads, AiMusicModelStatusList) {
  const AiMusicModelStatus models[] = {
      {AiMusicModelId::Small, AiMusicModelPhase::Ready, 10, 10, 2, 2, std::nullopt, "Apache-2.0"},
      {AiMusicModelId::Base, AiMusicModelPhase::Failed, 5, 90, 0, 3,
       AiMusicModelError::InsufficientSpace, "MIT"}};
  // The whole list travels as one event whose payload is an array, in the order of the span.
  auto record = to_event(std::span<const AiMusicModelStatus>(models)).value();
  EXPECT_EQ(record.name, "qev://ai-music-model-status");
  EXPECT_EQ(
      record.payload,
      R"([{"model":"small","phase":"ready","bytesDownloaded":10,"bytesTotal":10,"filesDownloaded":2,)"
      R"("filesTotal":2,"error":null,"license":"Apache-2.0"},{"model":"base","phase":"failed",)"
      R"("bytesDownloaded":5,"bytesTotal":90,"filesDownloaded":0,"filesTotal":3,)"
      R"("error":"insufficient_space","license":"MIT"}])");
  // An empty list still produces an event, with an empty array as its payload.
  EXPECT_EQ(to_event(std::span<const AiMusicModelStatus>()).value().payload, "[]");
}

// The byte 0xFF cannot occur in UTF-8. The caller gets an error in place of a record, so there is
// no half-written text to pass on.
TEST(EventPayloads, TextThatIsNotUtf8FailsWithoutPartialText) {
  auto r = to_event(ToastPayload{"bad \xff", ToastKind::Error, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WriteError::InvalidText);
}

TEST(CommandReplies, GoldenTexts) {
  EXPECT_EQ(
      to_json(OvidraCaptureSession{
                  9, std::nullopt, {PermissionState::Granted, PermissionState::Unknown}})
          .value(),
      R"({"sessionId":9,"callId":null,"permissions":{"microphone":"granted","camera":"unknown"}})");
  // An absent phase is a reply of its own, the JSON value null.
  EXPECT_EQ(to_json(std::optional<OvidraCapturePhase>()).value(), "null");
  EXPECT_EQ(
      to_json(std::optional<OvidraCapturePhase>(
                  OvidraCapturePhase{9,
                                     OvidraPhase::Retry,
                                     {PermissionState::Denied, PermissionState::Granted},
                                     0.5,
                                     std::nullopt}))
          .value(),
      R"({"sessionId":9,"phase":"retry","permissions":{"microphone":"denied","camera":"granted"},)"
      R"("progress":0.5,"identity":null})");
  // The permissions are left at their defaults here and come out as unknown. A finished progress
  // is written 1.0, not 1.
  EXPECT_EQ(
      to_json(std::optional<OvidraCapturePhase>(
                  OvidraCapturePhase{1, OvidraPhase::Ready, {}, 1.0, "Klang-1"}))
          .value(),
      R"({"sessionId":1,"phase":"ready","permissions":{"microphone":"unknown","camera":"unknown"},)"
      R"("progress":1.0,"identity":"Klang-1"})");

  // The preview replies use snake_case keys such as session_id, unlike the capture replies above
  // with sessionId. The status member comes first and tells which other members follow.
  EXPECT_EQ(to_json(OvidraPreviewStatus{PreviewPending{3, std::nullopt}}).value(),
            R"({"status":"pending","session_id":3,"retry_after_ms":null})");
  EXPECT_EQ(to_json(OvidraPreviewStatus{PreviewPending{3, 40}}).value(),
            R"({"status":"pending","session_id":3,"retry_after_ms":40})");
  // Idle has no retry_after_ms key at all, while a pending reply without a delay writes it as
  // null.
  EXPECT_EQ(to_json(OvidraPreviewStatus{PreviewIdle{3}}).value(),
            R"({"status":"idle","session_id":3})");
  // Two by two pixels at four bytes each need the sixteen bytes that the loop adds.
  PreviewFrame frame{3, 2, 2, {}};
  // Steps of 17 run from 0 to 15 * 17 = 255, which covers both ends of a byte without overflow and
  // gives numbers of one, two and three digits.
  for (int i = 0; i < 16; ++i) frame.rgba.push_back(static_cast<std::uint8_t>(i * 17));
  EXPECT_EQ(to_json(OvidraPreviewStatus{frame}).value(),
            R"({"status":"frame","session_id":3,"width":2,"height":2,)"
            R"("rgba":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255]})");

  EXPECT_EQ(to_json(QuickInvokeStatus{"Ctrl+Alt+Q", QuickInvokeState::Unavailable}).value(),
            R"({"accelerator":"Ctrl+Alt+Q","state":"unavailable"})");

  EXPECT_EQ(to_json(std::optional<UpdateInfo>()).value(), "null");
  // The raw JSON is given with z before a and is written with a first, because nlohmann::json
  // keeps object keys sorted by default. The 2.0 stays a fraction and the -1 an integer.
  UpdateInfo info{5,        "0.19.2",
                  "0.20.0", std::nullopt,
                  "Neu: ä", nlohmann::json::parse(R"({"z":1,"a":[2.0,-1]})")};
  EXPECT_EQ(to_json(std::optional<UpdateInfo>(info)).value(),
            R"({"rid":5,"currentVersion":"0.19.2","version":"0.20.0","date":null,"body":"Neu: ä",)"
            R"("rawJson":{"a":[2.0,-1],"z":1}})");
}

TEST(CommandReplies, SmallRepliesWriteAbsentValuesAsNull) {
  // The first source lacks both optional members, the second has both. An absent size is a single
  // null, not an object with null sides.
  const ShareSource sources[] = {
      {"w:1", "Editor", std::nullopt, SurfaceKind::Window, std::nullopt},
      {"m:0", "Bildschirm 1", "Anzeige", SurfaceKind::VirtualMonitor, Size{1920, 1080}}};
  EXPECT_EQ(to_json(std::span<const ShareSource>(sources)).value(),
            R"([{"id":"w:1","title":"Editor","appName":null,"surface":"window","size":null},)"
            R"({"id":"m:0","title":"Bildschirm 1","appName":"Anzeige","surface":"virtualMonitor",)"
            R"("size":{"width":1920,"height":1080}}])");
  EXPECT_EQ(to_json(std::span<const ShareSource>()).value(), "[]");
  // A default value has neither a version nor notes, and both are written as null.
  EXPECT_EQ(to_json(UpdateAvailability{}).value(), R"({"available":null,"notes":null})");
  EXPECT_EQ(to_json(UpdateAvailability{"0.20.0", "x"}).value(),
            R"({"available":"0.20.0","notes":"x"})");
  // These replies are bare JSON strings, so the quotes are part of the text.
  EXPECT_EQ(to_json(ControlReply::Sent), R"("sent")");
  EXPECT_EQ(to_json(ControlReply::AccessibilityRequired), R"("accessibilityRequired")");
  EXPECT_EQ(to_json(ControlReply::Ignored), R"("ignored")");
}

}  // namespace
}  // namespace qev::forms
