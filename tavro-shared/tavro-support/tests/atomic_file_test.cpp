#include "tavro/support/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ts = tavro::support;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qev-atomic-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesTargetAndLeavesNothingBehind) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(ts::write_file_atomic(target, "old").ok());
  ASSERT_TRUE(ts::write_file_atomic(target, "new content").ok());
  EXPECT_EQ(*ts::read_file(target), "new content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, ReplacementKeepsPermissions) {
  const auto target = dir_ / "secret";
  ASSERT_TRUE(ts::write_file_atomic(target, "a").ok());
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(ts::write_file_atomic(target, "b").ok());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFile, BareFileNameUsesCurrentFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  const auto r = ts::write_file_atomic("bare.json", "x");
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*ts::read_file(dir_ / "bare.json"), "x");
}

TEST_F(AtomicFile, TempNameTakesFirst64CodePoints) {
  const std::string long_name(70, 'a');
  EXPECT_EQ(ts::temp_file_name(dir_ / long_name, 4242, 0, 250000000),
            "." + std::string(64, 'a') + ".4242-0-250000000.tmp");
  std::string umlauts;
  for (int i = 0; i < 64; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(ts::temp_file_name(dir_ / umlauts, 1, 2, 3), "." + umlauts + ".1-2-3.tmp");
  EXPECT_EQ(ts::temp_file_name(dir_ / "..", 1, 2, 3), ".file.1-2-3.tmp");
  // 60 four-byte characters: the name still fits the 255-byte limit.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xf0\x9f\x98\x80";
  EXPECT_LE(ts::temp_file_name(dir_ / wide, 4294967295u, ~0ull, 999999999).size(), 255u);
  EXPECT_TRUE(ts::write_file_atomic(dir_ / wide, "x").ok());
  EXPECT_EQ(ts::temp_file_name("settings.json", 4242, 0, 250000000), ".settings.json.4242-0-250000000.tmp");
}

TEST_F(AtomicFile, FlushFailures) {
  const auto target = dir_ / "f";
  ASSERT_TRUE(ts::write_file_atomic(target, "old").ok());
  // A device that cannot flush still gets its file.
  ts::testing::fail_next_flush(EINVAL);
  EXPECT_TRUE(ts::write_file_atomic(target, "new").ok());
  ts::testing::fail_next_flush(EROFS);
  EXPECT_TRUE(ts::write_file_atomic(target, "new").ok());
  EXPECT_EQ(*ts::read_file(target), "new");
  // A real flush failure keeps the old content and removes the temporary file.
  ts::testing::fail_next_flush(EIO);
  const auto r = ts::write_file_atomic(target, "lost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(*ts::read_file(target), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, RenameFailureKeepsTargetAndRemovesTemp) {
  // A non-empty folder at the target path cannot be replaced by a file.
  const auto target = dir_ / "occupied";
  fs::create_directories(target / "inner");
  const auto r = ts::write_file_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, UnwritableFolderFailsWithoutTrace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = ts::write_file_atomic(dir_ / "f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::PermissionDenied);
}

TEST_F(AtomicFile, MissingFolderIsNotFound) {
  const auto r = ts::write_file_atomic(dir_ / "no" / "f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ts::IoErrorKind::NotFound);
}

TEST_F(AtomicFile, CopyPlacesSourceContent) {
  const auto src = dir_ / "src.bin";
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(ts::write_file_atomic(src, big).ok());
  ASSERT_TRUE(ts::copy_file_atomic(dir_ / "dst.bin", src).ok());
  EXPECT_EQ(*ts::read_file(dir_ / "dst.bin"), big);
  const auto missing = ts::copy_file_atomic(dir_ / "dst.bin", dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ts::IoErrorKind::NotFound);
  EXPECT_EQ(*ts::read_file(dir_ / "dst.bin"), big);
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
