#pragma once
// A valid manifest in object form, with member texts that tests replace.
#include <string>
#include <string_view>

namespace qev::meeting_package::test {

inline const std::string kMeetingObject =
    R"({"title":"Weekly","startedAt":"2026-03-02T09:00:00+01:00","template":"default",)"
    R"("createdAt":"2026-03-02T10:00:00Z","status":"ready","attendees":[],)"
    R"("interTrackOffsetMs":0,"seededSpeakerNames":["Anna"],"kind":"meeting"})";

// `extra` is spliced in before the closing brace (start it with a comma).
inline std::string manifest_json(std::string_view uuid = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                 std::string_view extra = "", std::string_view version = "1") {
  return std::string(R"({"formatVersion":)") + std::string(version) + R"(,"meetingUUID":")" +
         std::string(uuid) + R"(","exportedAt":"2026-03-02T11:00:00.250Z","meeting":)" +
         kMeetingObject +
         R"(,"transcript":[],"speakers":[],"actionItems":[],"screenshots":[])" +
         std::string(extra) + "}";
}

}  // namespace qev::meeting_package::test
