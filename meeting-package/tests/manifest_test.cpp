/*
 * Checks decoding of the manifest against the fixture's text, changed one member at a time.
 * Rejected inputs go through fails(), which also holds check_manifest to the same verdict and
 * message as decode_manifest, so the two cannot drift apart unnoticed. The tests cover the
 * smallest manifest, presence and type of members, and the array form in which members are given
 * by position.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest_fixture.hpp"
#include "qev/meeting_package/manifest.hpp"

namespace qev::meeting_package {
namespace {

using namespace std::chrono;
using test::manifest_json;

// The fixture's manifest with one member's text replaced.
std::string with(std::string_view from, std::string_view to) {
  // Only the first match is replaced, so the searched text must be specific enough to hit the
  // intended member.
  std::string s = manifest_json();
  auto at = s.find(from);
  // The expectation names the text that was not found; replace would then throw std::out_of_range
  // for npos and end the test.
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Fails to decode with `part` in the message; the check that opening uses
// fails there too, with the same message.
bool fails(const std::string& json, std::string_view part = "") {
  auto r = decode_manifest(json);
  auto checked = check_manifest(json);
  EXPECT_FALSE(checked.ok()) << json;
  // The messages can be compared only when both calls failed, as error() has no meaning on a
  // success.
  if (!checked.ok() && !r.ok()) EXPECT_EQ(checked.error().message, r.error().message) << json;
  // An empty part is found in any message, so the default asks for a failure and nothing more.
  return !r.ok() && r.error().message.find(part) != std::string::npos;
}

// Members that the fixture leaves out must come back as unset or empty, not as errors.
TEST(DecodeManifestTest, MinimalManifest) {
  auto r = decode_manifest(manifest_json());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& m = r.value();
  EXPECT_EQ(m.format_version, 1);
  EXPECT_EQ(m.meeting_uuid, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(m.summary);
  EXPECT_TRUE(m.context_items.empty());
  EXPECT_EQ(m.meeting.title, "Weekly");
  EXPECT_EQ(m.meeting.status, PortableMeetingStatus::Ready);
  EXPECT_EQ(m.meeting.seeded_speaker_names, std::vector<std::string>{"Anna"});
  // 09:00 at +01:00 is 08:00 UTC.
  EXPECT_EQ(m.meeting.started_at, Instant{sys_days{2026y / March / 2} + 8h});
  // The fraction ".250" in the fixture must survive as 250 ms.
  EXPECT_EQ(m.exported_at, Instant{sys_days{2026y / March / 2} + 11h + 250ms});
  EXPECT_FALSE(m.meeting.duration_seconds);
  EXPECT_FALSE(m.meeting.ended_at);
}

// Each row changes one thing. Rows with the id "x" are accepted, so the form of the UUID is no
// concern of decoding; MeetingPackage::open tests it. Null passes for "summary" and "endedAt" but
// not for the lists, and a whole number written as 1.0 or 1e0 is refused.
TEST(DecodeManifestTest, MembersAndPresence) {
  struct Case {
    std::string json;
    bool ok;
    const char* message;
  } cases[] = {
      {with(R"("formatVersion":1)", R"("formatVersion":1.0)"), false, "floating point"},
      {with(R"("formatVersion":1)", R"("formatVersion":"1")"), false, "invalid type: string"},
      {with(R"("formatVersion":1)", R"("formatVersion":1e0)"), false, "floating point"},
      {manifest_json("x", R"(,"summary":null)"), true, ""},
      {manifest_json("x", R"(,"summary":{})"), false, "missing field `template`"},
      {manifest_json("x", R"(,"contextItems":[])"), true, ""},
      {manifest_json("x", R"(,"contextItems":null)"), false, "invalid type: null"},
      {with(R"("speakers":[])", R"("speakers":null)"), false, "invalid type: null"},
      {with(R"("speakers":[],)", ""), false, "missing field `speakers`"},
      {with(R"("meetingUUID")", R"("meetingUuid")"), false, "missing field `meetingUUID`"},
      {manifest_json("x", R"(,"zz":{"a":[[{"b":[]}]]})"), true, ""},
      {manifest_json("x", std::string(R"(,"meeting":)") + test::kMeetingObject), false,
       "duplicate field `meeting`"},
      {with(R"("interTrackOffsetMs":0)", R"("interTrackOffsetMs":0,"durationSeconds":5400.0)"),
       false, "floating point"},
      {with(R"("interTrackOffsetMs":0)", R"("interTrackOffsetMs":0,"durationSeconds":-3)"), true,
       ""},
      {with(R"("interTrackOffsetMs":0)", R"("interTrackOffsetMs":0,"endedAt":null)"), true, ""},
      {with(R"("interTrackOffsetMs":0)", R"("interTrackOffsetMs":0,"endedAt":"2026-03-02")"),
       false, "invalid ISO-8601 date: 2026-03-02"},
      {with("2026-03-02T10:00:00Z", "2026-03-02T10:00:00"), false,
       "invalid ISO-8601 date: 2026-03-02T10:00:00"},
      {with("2026-03-02T10:00:00Z", " 2026-03-02t10:00:00.5z\u2003"), true, ""},
      {with("2026-03-02T10:00:00Z", "2026-02-30T10:00:00Z"), false, "invalid ISO-8601"},
      {with("2026-03-02T10:00:00Z", "2026-03-02T24:00:00Z"), false, "invalid ISO-8601"},
      {with(R"("createdAt":"2026-03-02T10:00:00Z")", R"("createdAt":5)"), false,
       "invalid type: integer"},
      {with(R"("title":"Weekly")", R"("title":"")"), true, ""},
      {with(R"("meeting":)", R"("meeting":null,"x":)"), false, "invalid type: null"},
      {with(R"("status":"ready")", R"("status":"done")"), false, "unknown variant `done`"},
      {with(R"("kind":"meeting")", R"("kind":{"note":null})"), true, ""},
      {"\xEF\xBB\xBF" + manifest_json(), false, ""},
      {" \n\t" + manifest_json() + "\r\n ", true, ""},
      {manifest_json() + " {}", false, "trailing characters"},
      {manifest_json("x", ","), false, "trailing comma"},
      {"", false, "EOF"},
      {"null", false, "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = decode_manifest(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << (r.ok() ? "" : "\n" + r.error().message);
    // Accepted rows never reach fails(), so check_manifest is compared with the expected verdict
    // here for both outcomes.
    EXPECT_EQ(check_manifest(c.json).ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_TRUE(fails(c.json, c.message)) << c.json << "\n" << r.error().message;
    }
  }
}

// The object form is the reference; the array form and a reordered mix of both must compare equal
// to it.
TEST(DecodeManifestTest, OrderAndArrayFormsGiveTheSameManifest) {
  auto plain = decode_manifest(manifest_json("u", R"(,"summary":{"template":"t","markdown":"m","model":"x","generatedAt":"2026-03-02T12:00:00+02:00"})"));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  // 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(plain.value().summary->generated_at, Instant{sys_days{2026y / March / 2} + 10h});

  // All 14 members by position: an absent optional member needs a null to hold its place.
  const std::string meeting_array =
      R"(["Weekly",null,"2026-03-02T09:00:00+01:00",null,null,"default",null,null,)"
      R"("2026-03-02T10:00:00Z","ready",[],0,["Anna"],"meeting"])";
  const std::string summary_array = R"(["t","m","x","2026-03-02T12:00:00+02:00"])";
  // Nine of the ten elements are given. The last, the context items, may be left off the end and
  // then equals the absent member of the object form.
  std::string arr = R"([1,"u","2026-03-02T11:00:00.250Z",)" + meeting_array + ",[],[]," +
                    summary_array + ",[],[]]";
  auto as_array = decode_manifest(arr);
  ASSERT_TRUE(as_array.ok()) << as_array.error().message;
  EXPECT_EQ(as_array.value(), plain.value());

  std::string reordered = R"({"screenshots":[],"actionItems":[],"summary":)" + summary_array +
                          R"(,"meeting":)" + meeting_array +
                          R"(,"speakers":[],"transcript":[],"exportedAt":"2026-03-02T11:00:00.250Z","meetingUUID":"u","formatVersion":1})";
  // The outer value is an object here while meeting and summary inside it are arrays, so the form
  // is chosen separately at each level.
  EXPECT_EQ(decode_manifest(reordered).value(), plain.value());

  // The summary has three of its four elements, and the message must name the nested record and
  // not the manifest.
  EXPECT_TRUE(fails(R"([1,"u","2026-03-02T11:00:00Z",)" + meeting_array +
                        R"(,[],[],["t","m","x"],[],[]])",
                    "invalid length 3, expected struct PortableSummary with 4 elements"));
  // Dropping the final bracket and adding two lists makes 9 + 2 = 11 elements, one more than the
  // manifest has.
  EXPECT_TRUE(fails(arr.substr(0, arr.size() - 1) + ",[],[]]", "trailing characters"));
  // Ending after two elements leaves required members unread.
  EXPECT_TRUE(fails(R"([1,"u"])", "struct MeetingPackageManifest with 10 elements"));
  // The meeting array stops after its title, so the error must come from the meeting although the
  // manifest is short as well.
  EXPECT_TRUE(fails(R"([1,"u","2026-03-02T11:00:00Z",["t"]])",
                    "struct PortableMeeting with 14 elements"));
}

}  // namespace
}  // namespace qev::meeting_package
