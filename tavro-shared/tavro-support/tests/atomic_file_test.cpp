/*
 * Runs the atomic write, copy, bounded read, conditional replace and leftover sweep against real
 * files in a scratch folder made afresh for each test. Most tests write a file, provoke one
 * failure, then check both the target's content and the number of folder entries, since a
 * forgotten temporary file shows up as an extra entry. Failures between the steps of a write come
 * from hooks in ts::testing, which are process-wide state. The hooks that imitate another program
 * find their target through a global path, which must be set before they are armed.
 */
#include "tavro/support/atomic_file.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace ts = tavro::support;

namespace {

// The process id and the test name in the folder's name keep parallel runs and different tests
// apart.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qev-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would distort the entry counts, so it
    // goes first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A test may have taken write permission from the folder; without it the files inside cannot
    // be deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Counts direct children, hidden names included, so a leftover temporary file with a leading dot
  // is seen. Content of subfolders does not count.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesTargetAndLeavesNothingBehind) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(ts::write_file_atomic(target, "old").ok());
  ASSERT_TRUE(ts::write_file_atomic(target, "new content").ok());
  // The second argument is the largest size the reader accepts, here 16 MiB.
  EXPECT_EQ(*ts::read_file(target, 1 << 24), "new content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, ReplacementKeepsPermissions) {
  const auto target = dir_ / "secret";
  ASSERT_TRUE(ts::write_file_atomic(target, "a").ok());
  // Sets mode 0600 between the two writes. The second write puts a new file in the target's place,
  // so the mode survives only if it is carried over from the old one.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(ts::write_file_atomic(target, "b").ok());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A path without a folder part must still give a usable place for the temporary file.
TEST_F(AtomicFile, BareFileNameUsesCurrentFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  const auto r = ts::write_file_atomic("bare.json", "x");
  // The working folder is process-wide, so it is restored before any assertion can leave the test
  // and before TearDown deletes the folder it pointed to.
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*ts::read_file(dir_ / "bare.json", 1 << 24), "x");
}

TEST_F(AtomicFile, TempNameTakesFirst64CodePoints) {
  const std::string long_name(70, 'a');
  // Of 70 letters 64 remain, followed by the process id and the two numbers passed in.
  EXPECT_EQ(ts::temp_file_name(dir_ / long_name, 4242, 0, 250000000),
            "." + std::string(64, 'a') + ".4242-0-250000000.tmp");
  std::string umlauts;
  // Each character takes two bytes, so all 64 are 128 bytes long. Keeping every one proves that
  // the cut counts code points and not bytes.
  for (int i = 0; i < 64; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(ts::temp_file_name(dir_ / umlauts, 1, 2, 3), "." + umlauts + ".1-2-3.tmp");
  // A path that ends in ".." names no file, so the fixed word "file" stands in.
  EXPECT_EQ(ts::temp_file_name(dir_ / "..", 1, 2, 3), ".file.1-2-3.tmp");
  // 60 four-byte characters: the name still fits the 255-byte limit.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xf0\x9f\x98\x80";
  // Uncut, the name would take 1 + 240 + 1 + 10 + 1 + 20 + 1 + 9 + 4 = 287 bytes with these
  // largest numbers. The 64 code point limit alone does not prevent that, so the byte length has
  // to be bounded as well.
  EXPECT_LE(ts::temp_file_name(dir_ / wide, 4294967295u, ~0ull, 999999999).size(), 255u);
  // The target's own name has 240 bytes, which the file system accepts, so the write must not fail
  // because of the longer temporary name.
  EXPECT_TRUE(ts::write_file_atomic(dir_ / wide, "x").ok());
  EXPECT_EQ(ts::temp_file_name("settings.json", 4242, 0, 250000000),
            ".settings.json.4242-0-250000000.tmp");
}

TEST_F(AtomicFile, FlushFailures) {
  const auto target = dir_ / "f";
  ASSERT_TRUE(ts::write_file_atomic(target, "old").ok());
  // A device that cannot flush still gets its file.
  ts::testing::fail_next_flush(EINVAL);
  EXPECT_TRUE(ts::write_file_atomic(target, "new").ok());
  // EROFS is treated like EINVAL: the flush is not possible here, but the write goes on.
  ts::testing::fail_next_flush(EROFS);
  EXPECT_TRUE(ts::write_file_atomic(target, "new").ok());
  EXPECT_EQ(*ts::read_file(target, 1 << 24), "new");
  // A real flush failure keeps the old content and removes the temporary file.
  ts::testing::fail_next_flush(EIO);
  const auto r = ts::write_file_atomic(target, "lost");
  ASSERT_FALSE(r.ok());
  // The error carries the errno of the failed flush, so callers can tell the cause.
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(*ts::read_file(target, 1 << 24), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, RenameFailureKeepsTargetAndRemovesTemp) {
  // A non-empty folder at the target path cannot be replaced by a file.
  const auto target = dir_ / "occupied";
  fs::create_directories(target / "inner");
  const auto r = ts::write_file_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(target));
  // The one entry is the folder itself; a second would be the temporary file.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, UnwritableFolderFailsWithoutTrace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Reading and entering the folder stay allowed, so the failure comes from creating a file in it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = ts::write_file_atomic(dir_ / "f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::PermissionDenied);
}

// The write does not create missing parent folders; it reports them.
TEST_F(AtomicFile, MissingFolderIsNotFound) {
  const auto r = ts::write_file_atomic(dir_ / "no" / "f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::NotFound);
}

TEST_F(AtomicFile, CopyPlacesSourceContent) {
  const auto src = dir_ / "src.bin";
  std::string big(100000, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values before it repeats. A copy that
  // stops at a zero byte or alters high bytes would be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(ts::write_file_atomic(src, big).ok());
  ASSERT_TRUE(ts::copy_file_atomic(dir_ / "dst.bin", src).ok());
  EXPECT_EQ(*ts::read_file(dir_ / "dst.bin", 1 << 24), big);
  // The destination exists by now, so this also shows that a missing source leaves the earlier
  // copy untouched.
  const auto missing = ts::copy_file_atomic(dir_ / "dst.bin", dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ts::IoErrorKind::NotFound);
  EXPECT_EQ(*ts::read_file(dir_ / "dst.bin", 1 << 24), big);
  EXPECT_EQ(entries(), 2u);
}

// The limit is inclusive: with 100, a file of 100 bytes is read and one of 101 bytes is refused.
TEST_F(AtomicFile, ReaderTakesOnlyRegularFilesWithinTheLimit) {
  ASSERT_TRUE(ts::write_file_atomic(dir_ / "small", std::string(100, 'a')).ok());
  ASSERT_TRUE(ts::write_file_atomic(dir_ / "big", std::string(101, 'a')).ok());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "small", dir_ / "link");
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path path;
    ts::IoErrorKind kind;
  };
  const Case cases[] = {
      {dir_ / "fifo", ts::IoErrorKind::NotRegularFile},  // never waits for a writer
      {dir_ / "zero", ts::IoErrorKind::NotRegularFile},  // a link, even to an endless device
      {"/dev/zero", ts::IoErrorKind::NotRegularFile},
      {"/dev/full", ts::IoErrorKind::NotRegularFile},  // a device nothing else opens
      {dir_ / "link", ts::IoErrorKind::NotRegularFile},
      {dir_ / "folder", ts::IoErrorKind::NotRegularFile},
      {dir_ / "big", ts::IoErrorKind::FileTooLarge},
      {dir_ / "none", ts::IoErrorKind::NotFound},
  };
  // Neither the FIFO nor a device is ever opened, so none acts on an open (a
  // tape that rewinds, a terminal that becomes the controlling one).
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  // The watches must be in place before the loop, because inotify reports only what happens after
  // a watch is added.
  ASSERT_GE(::inotify_add_watch(opens, (dir_ / "fifo").c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(opens, "/dev/full", IN_OPEN), 0);
  for (const Case& c : cases) {
    auto r = ts::read_file(c.path, 100);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().text();
  }
  alignas(inotify_event) char events[4096];
  // The descriptor is non-blocking, so with no event queued the read returns -1 at once. A result
  // above zero would be a recorded open.
  EXPECT_LT(::read(opens, events, sizeof events), 0) << "a FIFO or device was opened";
  ::close(opens);
  EXPECT_EQ(*ts::read_file(dir_ / "small", 100), std::string(100, 'a'));
}

// An edit by another program between the caller's comparison and the rename.
fs::path g_edit_target;
// Each runs once: the edit's own write passes the same hook.
void edit_outside() {
  // Cleared before the write, or the write would call this function again without end.
  ts::testing::set_before_rename_hook(nullptr);
  (void)ts::write_file_atomic(g_edit_target, "edited elsewhere");
}
void remove_outside() {
  // Removing a file passes no hook; clearing it here keeps later writes from being disturbed.
  ts::testing::set_before_rename_hook(nullptr);
  fs::remove(g_edit_target);
}

// The third argument is the content the caller last saw, or nullopt if the file was absent. A
// mismatch must give ChangedOutside, whether it exists at the start or arises just before the
// rename.
TEST_F(AtomicFile, ConditionalReplaceKeepsAnOutsideEdit) {
  const auto target = dir_ / "settings.json";
  // The hooks are plain functions without arguments, so the path reaches them through this global.
  g_edit_target = target;
  ASSERT_TRUE(ts::write_file_atomic(target, "v1").ok());
  ASSERT_TRUE(ts::replace_file_if_unchanged(target, "v2", std::string("v1")).ok());
  EXPECT_EQ(*ts::read_file(target, 100), "v2");
  // No hook is needed here: the file already holds "v2", so the expected "v1" is out of date from
  // the start.
  EXPECT_EQ(ts::replace_file_if_unchanged(target, "v3", std::string("v1")).error().kind,
            ts::IoErrorKind::ChangedOutside);

  ts::testing::set_before_rename_hook(&edit_outside);
  auto r = ts::replace_file_if_unchanged(target, "v3", std::string("v2"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::ChangedOutside);
  EXPECT_EQ(*ts::read_file(target, 100), "edited elsewhere");
  EXPECT_EQ(entries(), 1u);

  // This time the file vanishes in the gap. The replacement must not bring it back, so the folder
  // ends up empty.
  ts::testing::set_before_rename_hook(&remove_outside);
  r = ts::replace_file_if_unchanged(target, "v4", std::string("edited elsewhere"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::ChangedOutside);
  EXPECT_EQ(entries(), 0u);

  // A file that was missing may only be created while it is still missing.
  ts::testing::set_before_rename_hook(&edit_outside);
  // The file is absent when the call starts, as the previous hook removed it, and the armed hook
  // creates it in the gap.
  r = ts::replace_file_if_unchanged(target, "v5", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::ChangedOutside);
  EXPECT_EQ(*ts::read_file(target, 100), "edited elsewhere");
  fs::remove(target);
  // The hook cleared itself, so nothing interferes and the creation goes through.
  ASSERT_TRUE(ts::replace_file_if_unchanged(target, "v6", std::nullopt).ok());
  EXPECT_EQ(*ts::read_file(target, 100), "v6");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, SweepRemovesOnlyLeftoversOfEndedWriters) {
  // Yields the id of a process that has certainly ended. The wait is needed because an unreaped
  // child still holds its id and would look alive; _exit keeps the child from running the test
  // program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  // The two built-in name forms: a writer's name with a process id, and ".tmp" with six lower-case
  // letters or digits. The kept list has near misses, such as upper case, a seventh character and
  // the non-number "1x".
  const std::vector<std::string> swept{".settings.json." + dead + "-0-250000000.tmp", ".tmpa1b2c3"};
  const std::vector<std::string> kept{".settings.json." + alive + "-3-100.tmp",  // a writer at work
                                      "settings.json",
                                      "x.tmp",
                                      ".tmpABCDEF",
                                      ".tmpa1b2c3d",
                                      ".settings.json.1x-0-1.tmp"};
  // Other writers' names, swept only through their patterns, one folder down.
  const std::vector<ts::TempNamePattern> patterns{{".graph.changed.", '.', 4, ".tmp"},
                                                  {".video-", '-', 6, ""}};
  // A pattern gives the prefix, the separator after the process id, the length of the random part
  // and the suffix. The first one thus matches ".graph.changed.", an id, ".", four characters and
  // ".tmp".
  const std::vector<std::string> swept_by_pattern{".graph.changed." + dead + ".a1f0.tmp",
                                                  ".video-" + dead + "-k3x9q2",
                                                  "below/.video-" + dead + "-k3x9q2"};
  // The near misses include process id 0, upper-case letters, three characters instead of four, a
  // wrong separator and a trailing extra.
  const std::vector<std::string> kept_by_pattern{
      ".graph.changed." + alive + ".a1f0.tmp",  // a writer at work
      ".graph.changed.a1f0.tmp",                // no writer named: maybe a sibling's at work
      ".graph.changed.0.a1f0.tmp",
      ".graph.changed." + dead + ".A1F0.tmp",
      ".graph.changed." + dead + ".a1f.tmp",
      ".graph.changed." + dead + "-a1f0.tmp",
      ".video-" + dead + "-k3x9q2.part",
      "below/deeper/.video-" + dead + "-k3x9q2",  // past the depth
      "graph.changed"};
  // The folders come first, as the write does not create parents.
  fs::create_directories(dir_ / "below" / "deeper");
  for (const auto& name : swept) ASSERT_TRUE(ts::write_file_atomic(dir_ / name, "x").ok());
  for (const auto& name : kept) ASSERT_TRUE(ts::write_file_atomic(dir_ / name, "x").ok());
  for (const auto& name : swept_by_pattern)
    ASSERT_TRUE(ts::write_file_atomic(dir_ / name, "x").ok());
  for (const auto& name : kept_by_pattern)
    ASSERT_TRUE(ts::write_file_atomic(dir_ / name, "x").ok());
  // The name builder inserts the calling process's id, which is what later marks the file as in
  // use.
  EXPECT_EQ(ts::temp_name(patterns[1], "k3x9q2"), ".video-" + alive + "-k3x9q2");
  // A link or a folder under our name is not ours to remove.
  ASSERT_TRUE(ts::write_file_atomic(dir_ / "linked", "x").ok());
  fs::create_symlink(dir_ / "linked", dir_ / ".tmpzzzzzz");
  fs::create_directories(dir_ / (".tmpqqqqqq"));

  // Without patterns only the built-in forms are swept. The result counts removed files, so the
  // link and the folder with matching names are not in it.
  EXPECT_EQ(ts::sweep_temp_files(dir_), swept.size());
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".tmpzzzzzz"));
  EXPECT_TRUE(fs::exists(dir_ / "linked"));
  EXPECT_TRUE(fs::is_directory(dir_ / ".tmpqqqqqq"));
  // A missing folder means nothing to sweep, not an error.
  EXPECT_EQ(ts::sweep_temp_files(dir_ / "missing"), 0u);

  // A linked folder is not entered, a link under a pattern's name stays.
  fs::create_directory_symlink(dir_ / "below" / "deeper", dir_ / "linked-deeper");
  // Points to an existing file, so the name matches a pattern and only its being a link protects
  // it.
  fs::create_symlink(dir_ / "linked", dir_ / (".video-" + dead + "-zzzzzz"));
  for (const auto& name : swept_by_pattern) ASSERT_TRUE(fs::exists(dir_ / name)) << name;
  // Depth 1 reaches "below" but not "below/deeper". Entering the linked folder would delete the
  // file there, which must stay.
  EXPECT_EQ(ts::sweep_temp_files(dir_, patterns, 1), swept_by_pattern.size());
  for (const auto& name : swept_by_pattern) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept_by_pattern) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir_ / (".video-" + dead + "-zzzzzz")));
}

}  // namespace
