#include "qev/files/names.hpp"

#include <gtest/gtest.h>

namespace qev::files {
namespace {

const Tid kTidBytes{0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct NameCase {
  std::string offered;
  std::string expected;
  bool changed;
};

TEST(SanitizeFileName, MakesSafeNames) {
  const std::string long_docx = std::string(295, 'a') + ".docx";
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
      {"...x", ".x", true},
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
  for (std::string offered : {"   ", ".", "\u200B\u200E", "dir/", "-", ""}) {
    auto r = sanitize_file_name(offered, kTidBytes);
    ASSERT_TRUE(r.ok()) << offered;
    EXPECT_EQ(r->name, "datei-abcdef") << offered;
    EXPECT_TRUE(r->generated);
  }
}

TEST(SanitizeFileName, LongNamesKeepAShortExtension) {
  auto docx = sanitize_file_name(std::string(295, 'a') + ".docx", kTidBytes);
  ASSERT_TRUE(docx.ok());
  EXPECT_EQ(docx->name.size(), 200u);
  EXPECT_TRUE(docx->name.ends_with(".docx"));

  auto long_ext = sanitize_file_name("x." + std::string(300, 'e'), kTidBytes);
  ASSERT_TRUE(long_ext.ok());
  EXPECT_EQ(long_ext->name.size(), 200u);
  EXPECT_EQ(long_ext->name.find('.'), 1u);

  // Cutting never splits a character: 150 two-byte letters.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\u00E4";
  auto cut = sanitize_file_name(umlauts + "X.txt", kTidBytes);
  ASSERT_TRUE(cut.ok());
  EXPECT_LE(cut->name.size(), 200u);
  EXPECT_TRUE(cut->name.ends_with("\u00E4.txt"));
}

TEST(NumberedName, StaysWithinTheLimit) {
  EXPECT_EQ(numbered_name("a.txt", 1), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 2), "a-2.txt");
  EXPECT_EQ(numbered_name("archive", 10000), "archive-10000");
  std::string full = std::string(195, 'b') + ".docx";
  std::string n = numbered_name(full, 37);
  EXPECT_EQ(n.size(), 200u);
  EXPECT_TRUE(n.ends_with("-37.docx"));
}

}  // namespace
}  // namespace qev::files
