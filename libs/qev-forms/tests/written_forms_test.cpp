// Small written forms: curtain patch, contact entry, diagnostics values,
// feedback body, call node properties, transfer state names.
#include <gtest/gtest.h>

#include "qev/forms/call_node.hpp"
#include "qev/forms/feedback.hpp"
#include "qev/forms/small_values.hpp"
#include "qev/forms/transfer_state.hpp"
#include "tavro/graph/json_text.hpp"

namespace qev::forms {
namespace {

// Parsed JSON objects keep their keys sorted, so the expected texts built through this helper list
// keys alphabetically, whatever order the members were given in.
std::string sorted_text(const nlohmann::json& value) {
  return tavro::graph::json_text(value, {});
}

TEST(CurtainPatch, AlwaysTheWholeSection) {
  core::CurtainSettings curtain;
  curtain.enabled = true;
  // An empty app list is still written as an empty array, so the patch carries both keys even when
  // only the switch was set.
  EXPECT_EQ(sorted_text(curtain_patch(curtain)), R"({"curtain":{"custom":[],"enabled":true}})");
  ASSERT_TRUE(curtain.custom.add_app({"zoom.exe", Os::Windows}));
  ASSERT_TRUE(curtain.custom.add_app({"org.gnome.Évince.desktop", Os::Linux}));
  curtain.enabled = false;
  EXPECT_EQ(sorted_text(curtain_patch(curtain)),
            R"({"curtain":{"custom":[{"id":"zoom.exe","os":"windows"},)"
            R"({"id":"org.gnome.Évince.desktop","os":"linux"}],"enabled":false}})");
  EXPECT_EQ(to_value(Os::Linux), "linux");
  // A byte that is not UTF-8 does not fail here: 0xff comes out as the three bytes EF BF BD, the
  // replacement character U+FFFD. The contact writer tested below refuses such text instead.
  EXPECT_EQ(sorted_text(to_value(AppIdentity{"bad\xff", Os::Macos})),
            "{\"id\":\"bad\xEF\xBF\xBD\",\"os\":\"macos\"}");
}

TEST(DiagnosticsValues, PillStateUnderItsMembers) {
  // The members are renamed on the way out: the surface is written as "policy", the second member
  // as "stage" and the third as "frontend".
  EXPECT_EQ(sorted_text(to_value(PillDiagnostics{PillSurface::Chip, "docked", "ready"})),
            R"({"frontend":"ready","policy":"chip","stage":"docked"})");
  EXPECT_EQ(to_value(ErrorArea::Updates), "updates");
  EXPECT_EQ(to_value(ConnectionKind::RelayEncrypted), "relayEncrypted");
  EXPECT_EQ(to_value(SignalingStatus::Offline), "offline");
  EXPECT_EQ(sorted_text(to_value(Size{1920, 1080})), R"({"height":1080,"width":1920})");
  // The initialisers run microphone, camera, screen, while the output is sorted. The three states
  // differ, so a swapped pair would show up.
  EXPECT_EQ(sorted_text(to_value(DevicePermissions{
                PermissionState::Granted, PermissionState::Denied, PermissionState::Unknown})),
            R"({"camera":"denied","microphone":"granted","screen":"unknown"})");
}

TEST(ContactEntry, AbsentSeedAndIdentityAreLeftOut) {
  // This writer has its own fixed key order (seed, identity, id, name, code), so the exact text is
  // compared and not a sorted form.
  EXPECT_EQ(to_json(ContactRecord{std::nullopt, std::nullopt, "c1", "Jörg \"J\"", "AB-12"}).value(),
            R"({"id":"c1","name":"Jörg \"J\"","code":"AB-12"})");
  EXPECT_EQ(to_json(ContactRecord{"seed", "k43", "c1", "A", "B"}).value(),
            R"({"ovidra_seed":"seed","identity":"k43","id":"c1","name":"A","code":"B"})");
  EXPECT_EQ(to_json(ContactRecord{std::nullopt, "k43", "c1", "A", "B"}).value(),
            R"({"identity":"k43","id":"c1","name":"A","code":"B"})");
  // Entries can also be written into a caller's writer, which puts the comma between the two array
  // elements.
  JsonWriter list;
  list.begin_array();
  serialize(ContactRecord{std::nullopt, std::nullopt, "1", "a", "x"}, list);
  serialize(ContactRecord{std::nullopt, std::nullopt, "2", "b", "y"}, list);
  list.end_array();
  EXPECT_EQ(list.take(), R"([{"id":"1","name":"a","code":"x"},{"id":"2","name":"b","code":"y"}])");
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so the entry yields an error rather than
  // repaired text.
  EXPECT_FALSE(to_json(ContactRecord{std::nullopt, std::nullopt, "c1", "\xc3", "B"}).ok());
}

TEST(FeedbackBody, KeysInOrderAbsentOnesLeftOut) {
  // The arguments after the message are email, system and logs. A system of three spaces counts as
  // absent and its key disappears.
  auto idea =
      FeedbackReport::build("0.19.2", "idea", "Mehr Farben", std::nullopt, "   ", std::nullopt)
          .value();
  EXPECT_EQ(to_json(idea),
            R"({"app":"qev","version":"0.19.2","kind":"idea","message":"Mehr Farben"})");

  // Trimming covers Unicode spaces such as U+00A0 and U+3000 at both ends of the message, but
  // keeps the newline inside it. The email is trimmed too, while non-empty logs keep their outer
  // spaces and newlines.
  auto full = FeedbackReport::build("0.19.2", "bug", " \n\u00a0Er sagt \"Hallo\\\"\nÄrger\t \u3000",
                                    " a@b.de ", "Debian 12", "\n log line \n")
                  .value();
  EXPECT_EQ(to_json(full),
            "{\"app\":\"qev\",\"version\":\"0.19.2\",\"kind\":\"bug\",\"message\":\"Er sagt "
            "\\\"Hallo\\\\\\\"\\nÄrger\","
            "\"email\":\"a@b.de\",\"system\":\"Debian 12\",\"logs\":\"\\n log line \\n\"}");

  auto none =
      FeedbackReport::build("1", "other", "x", std::nullopt, std::nullopt, std::nullopt).value();
  auto spaces = FeedbackReport::build("1", "other", "x", "   ", std::nullopt, "").value();
  EXPECT_EQ(to_json(none), to_json(spaces));
  EXPECT_EQ(
      to_json(FeedbackReport::build("1", "other", "\x01", std::nullopt, std::nullopt, std::nullopt)
                  .value()),
      R"({"app":"qev","version":"1","kind":"other","message":"\u0001"})");

  EXPECT_EQ(FeedbackReport::build("1", "Bug", "x", {}, {}, {}).error(),
            "unknown feedback kind: Bug");
  // The kind is matched exactly, without trimming or case folding. The error repeats it as given,
  // hence the two spaces before "bug".
  EXPECT_EQ(FeedbackReport::build("1", " bug", "x", {}, {}, {}).error(),
            "unknown feedback kind:  bug");
  // U+2028 counts as white space too, so nothing is left of this message after trimming.
  EXPECT_EQ(FeedbackReport::build("1", "bug", " \u2028\t", {}, {}, {}).error(),
            "feedback message is empty");
}

TEST(CallNodeProperties, SortedKeysAndTheWritersRules) {
  using namespace std::chrono;
  const sys_seconds start = sys_days{year{2025} / March / 4} + 9h + 30min + 5s;
  // The call lasts 2.9 s, from 05.4 to 08.3, so the duration is cut to 2 although the printed
  // seconds are 3 apart. It is taken from the full times, not from the rounded ones.
  auto props = call_node_props({"call-1", {"Anna", "Ben"}, start + 400ms, start + 2900ms + 400ms});
  EXPECT_EQ(sorted_text(to_value(props)),
            R"({"durationSeconds":2,"end":"2025-03-04T09:30:08Z","participants":["Anna","Ben"],)"
            R"("start":"2025-03-04T09:30:05Z","title":"Anna, Ben"})");
  // An end before the start gives a duration of 0, not -5, and both times are still written as
  // they came. Without participants the title falls back to "Qev".
  auto empty = call_node_props({"call-2", {}, start, start - 5s});
  EXPECT_EQ(sorted_text(to_value(empty)),
            R"({"durationSeconds":0,"end":"2025-03-04T09:30:00Z","participants":[],)"
            R"("start":"2025-03-04T09:30:05Z","title":"Qev"})");
  EXPECT_FALSE(empty.roomId || empty.engagementId);
  // An empty participant list that is present is written as an empty array; only an absent one is
  // left out, as the default value below shows.
  CallNodeProps all{1, "t", "s", "e", "r", "g", std::vector<std::string>{}};
  EXPECT_EQ(
      sorted_text(to_value(all)),
      R"({"durationSeconds":1,"end":"e","engagementId":"g","participants":[],"roomId":"r","start":"s",)"
      R"("title":"t"})");
  EXPECT_EQ(sorted_text(to_value(CallNodeProps{})), "{}");
  // Half a second before the epoch must round down to 23:59:59. Cutting toward zero would print
  // the first second of 1970.
  EXPECT_EQ(rfc3339_utc_seconds(sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms),
            "1969-12-31T23:59:59Z");
}

TEST(TransferStateNames, EachValueAndItsNumber) {
  // The position in this list is the enumerator's number, so reordering the enum or inserting a
  // state in the middle fails here.
  const std::string_view names[] = {"\"offered\"", "\"accepted\"", "\"transferring\"",
                                    "\"done\"",    "\"declined\"", "\"cancelled\"",
                                    "\"expired\"", "\"stalled\"",  "\"failed\""};
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(to_json(static_cast<TransferState>(i)), names[i]) << i;
  EXPECT_EQ(to_json(static_cast<TransferState>(2)), "\"transferring\"");
}

}  // namespace
}  // namespace qev::forms
