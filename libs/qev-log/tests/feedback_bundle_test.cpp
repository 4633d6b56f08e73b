// The log excerpt of a feedback report, from files with set times in a temporary folder.
#include "qev/log/feedback_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace qev::log;

namespace feedback_bundle_test {

// File ages are measured from this fixed instant. The helper file() sets the times to match, so
// the real date plays no part in the files it writes.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));

class FeedbackBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("qev-feedback-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file last written `age` before kNow.
  void file(const std::string& name, const std::string& text, std::chrono::seconds age) {
    const fs::path p = dir_ / name;
    // The stream closes at the end of this statement. The times must be set after that, because
    // writing would set the modification time to the real clock again.
    std::ofstream(p, std::ios::binary) << text;
    const auto t =
        std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::string bundle(std::optional<fs::path> home = std::nullopt) {
    // Without a home folder the paths in the text stay as they are; the tests that need the tilde
    // pass one.
    return build_feedback_bundle(dir_, home, kNow);
  }

  fs::path dir_;
};

// Lines of `n` bytes each (the line feed included).
std::string lines(char c, std::size_t count, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(n - 1, c) + "\n";
  return out;
}

// The budget is spent from the newest file backwards, but the text runs from the oldest to the
// newest. So the older file comes first and is the one that loses its beginning.
TEST_F(FeedbackBundle, NewestWholeOlderCutAfterALineFeedOldestFirst) {
  const std::string newer = lines('n', 3000, 100);  // 300,000 bytes
  const std::string older = lines('o', 3000, 100);
  file("qev-1.jsonl", older, std::chrono::hours(30));
  file("qev-2.jsonl", newer, std::chrono::hours(1));
  const std::string b = bundle();

  const std::string h_new = "===== qev-2.jsonl =====\n", h_old = "===== qev-1.jsonl =====\n";
  ASSERT_TRUE(b.starts_with(h_old)) << b.substr(0, 80);
  // The kept older text ends with its own line feed, so the one found here is an extra one: an
  // empty line separates the files.
  const std::size_t sep = b.find("\n" + h_new);
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(b.substr(sep + 1), h_new + newer);
  const std::string older_kept = b.substr(h_old.size(), sep - h_old.size());
  // Room for the older file: the budget less both headers and the newer text, started after a line
  // feed.
  const std::size_t room = kFeedbackBudget - h_new.size() - newer.size() - h_old.size();
  EXPECT_LE(older_kept.size(), room);
  EXPECT_GT(older_kept.size(), room - 100);
  // Together with the two bounds above this allows a single size, the most whole 100-byte lines
  // that fit. A room of 65,432 bytes would keep 65,400.
  EXPECT_EQ(older_kept.size() % 100, 0u);
  EXPECT_TRUE(older.ends_with(older_kept));
}

// An age of exactly the limit still counts, one second more does not. Files in subfolders and
// links add nothing, and a missing folder gives an empty text instead of an error.
TEST_F(FeedbackBundle, AgeFolderAndBudgetFloorDecideWhichFilesCount) {
  file("exactly-week.log", "edge\n", std::chrono::seconds(kFeedbackAgeLimit));
  file("older.log", "stale\n", std::chrono::seconds(kFeedbackAgeLimit + 1));
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "inner.log") << "inner\n";
  fs::create_symlink(dir_ / "exactly-week.log", dir_ / "link.log");
  const std::string b = bundle();
  EXPECT_EQ(b, "===== exactly-week.log =====\nedge\n");
  EXPECT_EQ(build_feedback_bundle(dir_ / "missing", std::nullopt, kNow), "");
}

TEST_F(FeedbackBundle, ARemainingBudgetBelow200StopsAndAt200Continues) {
  struct Case {
    std::size_t left;  // budget left after the newest file
    bool second_taken;
  };
  for (const Case c : {Case{199, false}, Case{200, true}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string header = "===== a.log =====\n";
    // Header and text together use the budget up to exactly c.left bytes. The header has 18 bytes,
    // so for 199 the text is the budget less 217, its line feed included.
    file("a.log", std::string(kFeedbackBudget - header.size() - c.left - 1, 'a') + "\n",
         std::chrono::seconds(10));
    file("b.log", "b\n", std::chrono::seconds(20));
    const std::string b = bundle();
    EXPECT_EQ(b.find("===== b.log =====") != std::string::npos, c.second_taken) << c.left;
  }
}

TEST_F(FeedbackBundle, HomeFolderBecomesATildeOnWholeComponentsOnly) {
  struct Case {
    const char* home;
    const char* in;
    const char* want;
  };
  // A match must begin and end at a component boundary: alice is not al, and /mnt/home/al is
  // another folder. A slash at the end of the home folder is ignored. In /home/al/home/al only the
  // first part is replaced, because the second begins in the middle of a path.
  const Case cases[] = {
      {"/home/al", "open /home/al/x.txt failed", "open ~/x.txt failed"},
      {"/home/al/", "\"/home/al\"", "\"~\""},
      {"/home/al", "/home/alice/x and /home/al", "/home/alice/x and ~"},
      {"/home/al", "/mnt/home/al/x", "/mnt/home/al/x"},
      {"/home/al", "\\/home\\/al", "\\/home\\/al"},  // JSON-escaped slashes are another text
      {"/", "/etc/passwd", "/etc/passwd"},           // a home of one byte is ignored
      {"/home/al", "/home/al/home/al", "~/home/al"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_home(c.in, c.home), c.want) << c.in;

  // The table tests replace_home by itself; this shows that the bundle applies it to the text of
  // the files.
  file("a.log", "at /home/al/.cache\n", std::chrono::seconds(5));
  EXPECT_EQ(bundle(fs::path("/home/al")), "===== a.log =====\nat ~/.cache\n");
}

TEST_F(FeedbackBundle, InvalidBytesBecomeReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, three bytes long, so the text grows by
  // two bytes.
  file("a.log", "ok \xff end\n", std::chrono::seconds(5));
  EXPECT_EQ(bundle(), "===== a.log =====\nok \xEF\xBF\xBD end\n");
}

}  // namespace feedback_bundle_test
