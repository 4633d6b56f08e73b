/*
 * Checks how an offered file name becomes one that can be stored, and how a free variant is found
 * when it is taken. Tables pair offered names with the exact result or error. The length limit of
 * 200 counts bytes, not characters, and holds for numbered names too.
 */
#include "qev/files/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace qev::files {
namespace {

// The generated name shows the first three bytes in hex, "abcdef"; the bytes after them differ, so
// using more of the id would be noticed.
const Tid kTidBytes{0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct NameCase {
  std::string offered;
  std::string expected;
  bool changed;
};

TEST(SanitizeFileName, MakesSafeNames) {
  const std::string long_docx = std::string(295, 'a') + ".docx";
  // Invisible and control characters vanish, while characters such as < and ? become underscores.
  // Device names match in either case and with an extension, but only as the whole stem: COM10 and
  // CONSOLE pass. Leading dots, dashes and blanks go in any mixture; inside a name they stay.
  const NameCase cases[] = {
      {"report.pdf", "report.pdf", false},
      {"a/b/c.txt", "c.txt", true},
      {"\u202Etxt.exe", "txt.exe", true},
      {"x\u200By\u0007.txt", "xy.txt", true},
      {"CON.txt", "_CON.txt", true},
      {"com1", "_com1", true},
      {"Lpt9.log", "_Lpt9.log", true},
      {"aux ", "_aux", true},
      {"COM\u00B9", "_COM\u00B9", true},
      {"COM10", "COM10", false},
      {"CONSOLE", "CONSOLE", false},
      {"-rf", "rf", true},
      {"..hidden", "hidden", true},
      {".profile", "profile", true},
      {"...x", "x", true},
      {"...bashrc", "bashrc", true},
      {"---rf", "rf", true},
      {"- -rf", "rf", true},
      {".-.-config", "config", true},
      {"a..b-.c", "a..b-.c", false},
      {"a<b>c:d?e|f*\"g", "a_b_c_d_e_f__g", true},
      {"  name.txt. . ", "name.txt", true},
      {"dir/./file", "file", true},
  };
  for (const NameCase& c : cases) {
    auto r = sanitize_file_name(c.offered, kTidBytes);
    ASSERT_TRUE(r.ok()) << c.offered;
    EXPECT_EQ(r->name, c.expected) << c.offered;
    EXPECT_EQ(r->changed, c.changed) << c.offered;
    EXPECT_FALSE(r->generated) << c.offered;
  }
}

TEST(SanitizeFileName, RefusesPathsOutOfTheFolder) {
  // Blanks and invisible characters must not hide a path: ". ." counts as "..", and the zero-width
  // space is gone before the leading slash is looked for.
  const std::pair<std::string, NameError> cases[] = {
      {"..\\..\\evil.exe", NameError::Traversal},
      {"a/. ./b", NameError::Traversal},
      {"ok/..", NameError::Traversal},
      {"C:evil", NameError::Absolute},
      {"/etc/passwd", NameError::Absolute},
      {"\\\\server\\share", NameError::Absolute},
      {"\u200B/etc/passwd", NameError::Absolute},
  };
  for (const auto& [offered, why] : cases) {
    auto r = sanitize_file_name(offered, kTidBytes);
    ASSERT_FALSE(r.ok()) << offered;
    EXPECT_EQ(r.error(), why) << offered;
  }
}

TEST(SanitizeFileName, EmptyResultGetsTheTransferName) {
  for (std::string offered : {"   ", ".", "\u200B\u200E", "dir/", "-", "", "---", ". -.- ."}) {
    auto r = sanitize_file_name(offered, kTidBytes);
    ASSERT_TRUE(r.ok()) << offered;
    EXPECT_EQ(r->name, "datei-abcdef") << offered;
    EXPECT_TRUE(r->generated);
  }
}

TEST(SanitizeFileName, LongNamesKeepAShortExtension) {
  auto docx = sanitize_file_name(std::string(295, 'a') + ".docx", kTidBytes);
  ASSERT_TRUE(docx.ok());
  // The 295 letters are cut to 195, which leaves room for the five bytes of ".docx".
  EXPECT_EQ(docx->name.size(), 200u);
  EXPECT_TRUE(docx->name.ends_with(".docx"));

  auto long_ext = sanitize_file_name("x." + std::string(300, 'e'), kTidBytes);
  ASSERT_TRUE(long_ext.ok());
  EXPECT_EQ(long_ext->name.size(), 200u);
  // An extension this long is not kept whole: the end is cut off and the dot stays where it was.
  EXPECT_EQ(long_ext->name.find('.'), 1u);

  // Cutting never splits a character: 150 two-byte letters.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\u00E4";
  auto cut = sanitize_file_name(umlauts + "X.txt", kTidBytes);
  ASSERT_TRUE(cut.ok());
  // May be less than 200, since a cut at a character boundary can fall short of the limit.
  EXPECT_LE(cut->name.size(), 200u);
  EXPECT_TRUE(cut->name.ends_with("\u00E4.txt"));
}

TEST(NumberedName, StaysWithinTheLimit) {
  EXPECT_EQ(numbered_name("a.txt", 1), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 2), "a-2.txt");
  EXPECT_EQ(numbered_name("archive", 10000), "archive-10000");
  std::string full = std::string(195, 'b') + ".docx";
  std::string n = numbered_name(full, 37);
  // The name is already 200 bytes long, so "-37" costs three letters: 192 + 3 + 5.
  EXPECT_EQ(n.size(), 200u);
  EXPECT_TRUE(n.ends_with("-37.docx"));
}

// The search asks about a handful of names, however many of one kind exist,
// and what it returns is free and follows a taken one.
TEST(FreeNameNumber, FindsAFreeNumberInLogarithmicallyManyQuestions) {
  struct Case {
    std::string_view name;
    std::set<unsigned> taken;
    std::optional<unsigned> want;  // when only one answer is right
  };
  std::set<unsigned> all, all_but_last;
  for (unsigned n = 1; n <= 10000; ++n) all.insert(n);
  all_but_last = all;
  all_but_last.erase(10000);
  // The end of the range is exclusive, so this holds 1 to 5000.
  std::set<unsigned> first_half(all.begin(), all.find(5001));
  const Case cases[] = {
      {"nothing taken", {}, 1u},
      {"the name itself", {1}, 2u},
      {"three in a row", {1, 2, 3}, 4u},
      {"half of them", first_half, 5001u},
      {"all but the last", all_but_last, 10000u},
      {"with gaps", {1, 2, 4, 6, 7}, std::nullopt},
  };
  for (const auto& c : cases) {
    unsigned questions = 0;
    auto taken = [&](unsigned n) {
      ++questions;
      return c.taken.count(n) > 0;
    };
    const auto n = free_name_number(taken, 10000);
    ASSERT_TRUE(n.has_value()) << c.name;
    if (c.want) EXPECT_EQ(*n, *c.want) << c.name;
    EXPECT_EQ(c.taken.count(*n), 0u) << c.name;
    if (*n > 1) EXPECT_EQ(c.taken.count(*n - 1), 1u) << c.name;
    // 2^14 is 16384, above 10000: doubling up to a free number and then halving the gap takes
    // about 14 questions each.
    EXPECT_LE(questions, 30u) << c.name;
  }
  unsigned questions = 0;
  // Answers "taken" to every question while counting them.
  EXPECT_EQ(free_name_number([&](unsigned) { return ++questions > 0; }, 10000), std::nullopt);
  EXPECT_LE(questions, 16u) << "all ten thousand taken";
}

}  // namespace
}  // namespace qev::files
