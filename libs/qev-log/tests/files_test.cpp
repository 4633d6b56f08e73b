/*
 * Checks how log events end up as JSON lines in seven rotating day files, by reading the files
 * back from disk. Most tests either send events through a JsonLinesLayer or call write_log_line
 * directly to reach the limits and refusals. Diagnostics events go to the history file of the day
 * and other events to the plain file. The two differ when full: the plain file drops the new line,
 * while the history gives up its oldest lines. The fixture's clock decides both the time in each
 * line and the file it goes to.
 */
#include "qev/log/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "qev/log/diag.hpp"

namespace fs = std::filesystem;
using namespace qev::log;

namespace {

// In these helpers the kind says which member holds the value, so the two are always set together.
Field num(std::string_view name, std::int64_t v) { Field f{name, {}}; f.value.kind = FieldKind::Signed; f.value.i = v; return f; }
Field dbl(std::string_view name, double v) { Field f{name, {}}; f.value.kind = FieldKind::Double; f.value.d = v; return f; }
Field txt(std::string_view name, std::string_view v) { Field f{name, {}}; f.value.kind = FieldKind::Text; f.value.text = v; return f; }
Field flag(std::string_view name, bool v) { Field f{name, {}}; f.value.kind = FieldKind::Bool; f.value.b = v; return f; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qev-logfiles-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Event times follow the real day so that file times and event days agree.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The same rule as the writer's: days since the epoch, modulo 7. Day 20370, for example, is
    // slot 0.
    slot_ = std::to_string((epoch_seconds(now_) / 86400) % 7);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void emit(JsonLinesLayer& layer, std::string_view target, std::vector<Field> fields, std::uint32_t line = 10) {
    // The secret is an argument of every message, so any line that let the message through would
    // contain it.
    Event e(Level::Info, target, line, "x.cpp", fields.data(), fields.size(), "secret {}", fmt::make_format_args(secret_));
    layer.on_event(e);
  }
  // The clock reads now_ from the fixture at each event, so the layer must not outlive the test
  // object.
  JsonLinesLayer layer() { return JsonLinesLayer(dir_ / "logs", [this] { return now_; }); }
  fs::path plain() const { return dir_ / "logs" / ("qev-" + slot_ + ".jsonl"); }
  fs::path history() const { return dir_ / "logs" / ("qev-history-" + slot_ + ".jsonl"); }

  fs::path dir_;
  // Taken once in SetUp. A test that runs past midnight therefore keeps writing to the slot it
  // expects.
  std::chrono::system_clock::time_point now_;
  std::string slot_;
  std::string secret_ = "hunter2";
};

// Keys are sorted and a repeated field keeps its last value, so count is 4 and not 3. Being a
// number is not enough to be written: port is a whole number like count, yet it is redacted. NaN
// has no JSON form and becomes null.
TEST_F(LogFiles, PlainLineHasExactKeysAndRedaction) {
  auto l = layer();
  emit(l, "qev_engine::peers",
       {txt("state", "failed"), flag("relay", true), num("count", 3), num("port", 3478), dbl("fps", NAN),
        dbl("ratio", 0.5), num("count", 4)});
  const std::string at = std::to_string(epoch_seconds(now_));
  EXPECT_EQ(slurp(plain()),
            "{\"at\":" + at +
                ",\"fields\":{\"count\":4,\"fps\":null,\"message\":\"<redacted>\",\"port\":\"<redacted>\","
                "\"ratio\":\"<redacted>\",\"relay\":\"<redacted>\",\"state\":\"<redacted>\"},"
                "\"level\":\"INFO\",\"line\":10,\"target\":\"qev_engine::peers\"}\n");
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(LogFiles, DiagnosticsEventGoesToHistoryWithAllowedValues) {
  auto l = layer();
  emit(l, kDiagnosticsTarget,
       {txt("area", "ice"), txt("event", "connection"), txt("state", "failed"), txt("error", "failed"),
        txt("remote_type", "192.168.1.4"), num("attempt", 2)},
       0);
  const std::string line = slurp(history());
  // The word failed stays as the state but is redacted as the error, so a value is judged together
  // with its field's name. The line number 0 is written as null.
  EXPECT_NE(line.find("\"area\":\"ice\",\"attempt\":2,\"error\":\"<redacted>\",\"event\":\"connection\","
                      "\"message\":\"<redacted>\",\"remote_type\":\"<redacted>\",\"state\":\"failed\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"line\":null,\"target\":\"qev_diagnostics\""), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_FALSE(fs::exists(plain()));
}

// The call window's failed input region says so in the history: its state
// is of the vocabulary, its error is not.
TEST_F(LogFiles, TheCallWindowsRegionFailureKeepsItsState) {
  auto l = layer();
  emit(l, kDiagnosticsTarget,
       {txt("area", "pill"), txt("event", "window"), txt("state", "hit_area_error"),
        txt("error", "no region")},
       0);
  const std::string line = slurp(history());
  EXPECT_NE(line.find("\"area\":\"pill\",\"error\":\"<redacted>\",\"event\":\"window\","
                      "\"message\":\"<redacted>\",\"state\":\"hit_area_error\""),
            std::string::npos)
      << line;
}

TEST_F(LogFiles, SlotLastWrittenAWeekAgoIsEmptiedFirst) {
  auto l = layer();
  emit(l, "qev_app", {});
  emit(l, "qev_app", {});
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(plain())), {}, '\n'), 2);
  // The clock and the slot stay the same; only the file's modification time moves back. That time
  // is what tells last week's lines from today's.
  fs::last_write_time(plain(), fs::last_write_time(plain()) - std::chrono::hours(24 * 7));
  emit(l, "qev_app", {});
  const std::string content = slurp(plain());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
}

TEST_F(LogFiles, FullPlainLogDropsTheLine) {
  fs::create_directories(dir_ / "logs");
  { std::ofstream(plain()) << std::string(2'097'140, 'x'); }
  // The new line has 16 bytes with its line feed and would take the file to 2,097,156 bytes, past
  // 2 MiB (2,097,152). Dropping it counts as success, so the result is still ok.
  const auto r = write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json{{"k", "0123456"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs::file_size(plain()), 2'097'140u);
}

TEST_F(LogFiles, FullHistoryIsCutToWholeLines) {
  fs::create_directories(dir_ / "logs");
  // 99-byte lines plus a 41-byte head: 2,097,140 bytes in all.
  std::string content(40, 'h');
  content += '\n';
  const std::string line = std::string(98, 'a') + '\n';
  while (content.size() + line.size() <= 2'097'140) content += line;
  // After the 41-byte head and 21,182 lines of 99 bytes, 81 bytes are left: 80 letters and a line
  // feed. The file is thus exactly as long as wanted and still ends with a whole line.
  content.append(2'097'140 - content.size() - 1, 'p').push_back('\n');
  ASSERT_EQ(content.size(), 2'097'140u);
  { std::ofstream(history(), std::ios::binary) << content; }
  ASSERT_TRUE(write_log_line(dir_ / "logs", true, epoch_seconds(now_), nlohmann::json{{"k", "0123456"}}).ok());
  const std::string after = slurp(history());
  const std::string added = "{\"k\":\"0123456\"}\n";
  ASSERT_GT(after.size(), added.size());
  // The old text is cut to at most 1 MiB before the new line is added, so the next lines fit
  // without another cut.
  EXPECT_LE(after.size() - added.size(), 1'048'576u);
  EXPECT_EQ(after.substr(after.size() - added.size()), added);
  // The cut starts after a line feed: the first kept line is whole.
  const std::string kept = after.substr(0, after.size() - added.size());
  EXPECT_EQ(content.substr(content.size() - kept.size()), kept);
  // The byte just before the kept part must be a line feed. A cut in the middle of a line would
  // leave a first line that is not JSON.
  EXPECT_EQ(content[content.size() - kept.size() - 1], '\n');
}

TEST_F(LogFiles, HistoryKilledDuringItsTrimStaysWhole) {
  fs::create_directories(dir_ / "logs");
  std::string content;
  const std::string line = std::string(98, 'a') + '\n';
  while (content.size() + line.size() <= 2'097'140) content += line;
  content.append(2'097'140 - content.size() - 1, 'p').push_back('\n');
  { std::ofstream(history(), std::ios::binary) << content; }
  // The block below runs in a child process, so the hook and the kill do not touch this one. If
  // the hook never ran, the child would reach _Exit(0), and a normal exit fails the check for
  // SIGKILL.
  const auto at = epoch_seconds(now_);
  // The child dies after the cut history is on disk beside the file, before it replaces it.
  EXPECT_EXIT(
      {
        tavro::support::testing::set_before_rename_hook([] { ::raise(SIGKILL); });
        (void)write_log_line(dir_ / "logs", true, at, nlohmann::json{{"k", "0123456"}});
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Compared inside EXPECT_TRUE, so a failure does not print two megabytes of text.
  EXPECT_TRUE(slurp(history()) == content);
  // The next line trims as usual.
  ASSERT_TRUE(write_log_line(dir_ / "logs", true, at, nlohmann::json{{"k", "0123456"}}).ok());
  const std::string after = slurp(history());
  // The 16 is the length of the new line, which is added after the cut to 1 MiB.
  EXPECT_LE(after.size(), 1'048'576u + 16);
  // The p and its line feed are the end of the old text, so the newest old line survived directly
  // before the new one.
  EXPECT_TRUE(after.ends_with("p\n{\"k\":\"0123456\"}\n"));
}

TEST_F(LogFiles, NewFolderAndFilesAreTheUsersOnly) {
  const auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission bits together with the set-id and sticky bits, so none of
    // those may be set either.
    return st.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(0);  // the modes asked for, not what a umask leaves of them
  // The first write also creates the logs folder, so its mode is the writer's choice as well.
  ASSERT_TRUE(write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json::object()).ok());
  ASSERT_TRUE(write_log_line(dir_ / "logs", true, epoch_seconds(now_), nlohmann::json::object()).ok());
  ::umask(old_mask);
  EXPECT_EQ(mode(dir_ / "logs"), 0700u);
  EXPECT_EQ(mode(plain()), 0600u);
  EXPECT_EQ(mode(history()), 0600u);
  // A file left readable by an older version becomes private with its next line.
  ASSERT_EQ(::chmod(plain().c_str(), 0644), 0);
  ASSERT_TRUE(write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json::object()).ok());
  EXPECT_EQ(mode(plain()), 0600u);
}

TEST_F(LogFiles, LinksAndFoldersAreRefused) {
  fs::create_directories(dir_ / "real");
  // The link leads to a real, writable folder, so only its being a link can cause the refusal.
  fs::create_directory_symlink(dir_ / "real", dir_ / "logs");
  auto r = write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, tavro::support::IoErrorKind::InvalidInput);
  fs::remove(dir_ / "logs");
  fs::create_directories(plain());  // a folder where the day file belongs
  r = write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, tavro::support::IoErrorKind::InvalidInput);
}

TEST_F(LogFiles, PipeInPlaceOfTheDayFileIsRefusedNotWaitedOn) {
  fs::create_directories(dir_ / "logs");
  // Opening a pipe for writing normally waits for a reader. There is none here, so a writer that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(plain().c_str(), 0600), 0);
  const auto r = write_log_line(dir_ / "logs", false, epoch_seconds(now_), nlohmann::json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, tavro::support::IoErrorKind::InvalidInput);
}

// A time before the epoch is written as 0 and goes to slot 0. Unclamped, one day before the epoch
// would give the remainder -1, which names no slot.
TEST_F(LogFiles, ClockBeforeTheEpochWritesSlotZero) {
  JsonLinesLayer l(dir_ / "logs", [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-100)); });
  emit(l, "qev_app", {});
  // Searching backwards from position 0 can match only at the start, so this is a test of the
  // line's prefix.
  EXPECT_EQ(slurp(dir_ / "logs" / "qev-0.jsonl").rfind("{\"at\":0,", 0), 0u);
}

TEST(LogClock, BeforeTheEpochIsZero) {
  EXPECT_EQ(epoch_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0);
  // From the epoch on, the seconds pass through unchanged: three days and seven seconds give
  // 259,207.
  EXPECT_EQ(epoch_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 3 + 7))), 86400 * 3 + 7);
}

}  // namespace
