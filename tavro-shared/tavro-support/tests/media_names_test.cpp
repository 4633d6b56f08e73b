// The release media's name rules, segment by segment.
#include <gtest/gtest.h>

#include <string>

#include "tavro/support/media_names.hpp"

namespace tavro::support {
namespace {

// Puts each name through one of three rules, for app, version and file, and compares the verdict.
TEST(MediaNames, SegmentsAcceptedAndRefused) {
  struct Case {
    bool (*rule)(std::string_view);
    std::string name;
    bool ok;
  };
  // The limit is 64 characters for the whole name: "1." with 62 digits just fits, and so do 60
  // letters with ".png". A version needs a dot, but not at its start or twice in a row. For files
  // the last extension decides, in any letter case, so "Hero.PNG" passes and "intro.webm.txt" does
  // not.
  const Case cases[] = {
      {valid_media_app, "qev", true},
      {valid_media_app, "Qev", false},
      {valid_media_app, "", false},
      {valid_media_app, std::string(64, 'a'), true},
      {valid_media_app, std::string(65, 'a'), false},
      {valid_media_version, "0.19.2", true},
      {valid_media_version, "1.0.0-beta.1", true},
      {valid_media_version, "0192", false},
      {valid_media_version, "0..19", false},
      {valid_media_version, ".0.19", false},
      {valid_media_version, "0.19/2", false},
      {valid_media_version, "0.19+b", false},
      {valid_media_version, "1." + std::string(62, '1'), true},
      {valid_media_version, "1." + std::string(63, '1'), false},
      {valid_media_file, "intro.webm", true},
      {valid_media_file, "Hero.PNG", true},
      {valid_media_file, "shot_1.JpEg", true},
      {valid_media_file, ".intro.webm", false},
      {valid_media_file, "a/b.png", false},
      {valid_media_file, "a\\b.png", false},
      {valid_media_file, "notes.txt", false},
      {valid_media_file, "png", false},
      {valid_media_file, "intro.", false},
      {valid_media_file, "intro.webm.txt", false},
      {valid_media_file, std::string(60, 'a') + ".png", true},
      {valid_media_file, std::string(61, 'a') + ".png", false},
  };
  // The name is printed on a mismatch, since the loop itself does not tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(c.rule(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tavro::support
