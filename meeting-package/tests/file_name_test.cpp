/*
 * Runs a table of meeting titles through meeting_file_name and compares the whole file name,
 * extension included.
 */
#include <gtest/gtest.h>

#include <string>

#include "qev/meeting_package/package.hpp"

namespace qev::meeting_package {
namespace {

// The rows show that a run of separators becomes one hyphen (": " in the first), that a title with
// nothing usable becomes "Meeting", and that device names get "_" before the first dot in any
// letter case, while "COM10" and "com0" do not.
TEST(MeetingFileNameTest, Titles) {
  const std::string letters200(200, 'a');
  // The cut falls after 149 letters and the hyphen made from the space, and that hyphen stays.
  std::string cut_at_hyphen = std::string(149, 'b') + " tail";
  struct Case {
    std::string title;
    std::string name;
  } cases[] = {
      {"Q3 planning: budget/people", "Q3-planning-budget-people.gofa"},
      {"Review...", "Review.gofa"},
      {"Plan 1.2 notes", "Plan-1.2-notes.gofa"},
      {"   \t ", "Meeting.gofa"},
      {"...", "Meeting.gofa"},
      {"", "Meeting.gofa"},
      {"con", "con_.gofa"},
      {"NUL.notes", "NUL_.notes.gofa"},
      {"COM10", "COM10.gofa"},
      {"com0", "com0.gofa"},
      {"Lpt9", "Lpt9_.gofa"},
      {"a\tb", "a-b.gofa"},
      {"a\u200Bb", "a-b.gofa"},
      {"a\u00A0\u3000\u2028b", "a-b.gofa"},
      {"a\u00ADb\U000E0041c", "a-b-c.gofa"},
      {"a\x7F\xC2\x85" "b", "a-b.gofa"},
      {" *Lead?* ", "Lead.gofa"},
      {letters200, std::string(150, 'a') + ".gofa"},
      {cut_at_hyphen, std::string(149, 'b') + "-.gofa"},
      {".notes", ".notes.gofa"},
      {"Überblick über Café", "Überblick-über-Café.gofa"},
      {std::string(149, 'c') + "\u00E9\u00E9", std::string(149, 'c') + "\u00E9.gofa"},
      {"bad\xFFtitle", "bad\uFFFDtitle.gofa"},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_file_name(c.title), c.name) << c.title;
}

}  // namespace
}  // namespace qev::meeting_package
