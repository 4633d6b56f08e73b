#include "qev/files/part_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qev::files {
namespace {

namespace fs = std::filesystem;

// Counts the calls and refuses each one, which shows that finish asks for the mark and carries on
// without it.
class NoMarks final : public FileMarks {
 public:
  tavro::support::Result<void, IoError> mark_downloaded(const fs::path&) override {
    ++calls;
    return tavro::support::err(IoError::from_errno(ENOTSUP, "mark"));
  }
  int calls = 0;
};

struct PartFileTest : ::testing::Test {
  void SetUp() override {
    // Process id and test name keep parallel runs and different tests out of each other's folders.
    dir = fs::temp_directory_path() / ("qev-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a later process may get the same id.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Only the last byte differs, so it shows up as the final digits of the staging name.
  Tid tid(std::uint8_t n) const { Tid t{}; t[15] = n; return t; }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts folders and hidden files as well, so a leftover staging file shows. The folder must
  // exist, or the iterator throws.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // Announces the true size and digest, so the outcome depends only on which names are free.
  // finish is called on an rvalue and uses up the part. A failure is reported and gives an empty
  // path.
  fs::path receive(std::uint8_t id, const std::string& data, const std::string& name) {
    auto part = PartFile::create(dir, tid(id), data.size());
    EXPECT_TRUE(part.ok());
    EXPECT_TRUE(part->write(bytes(data)).ok());
    auto done = std::move(*part).finish(crypto::sha256(bytes(data)), {name, false, false}, marks);
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().text());
    return done.ok() ? done->final_path : fs::path{};
  }

  fs::path dir;
  NoMarks marks;
};

TEST_F(PartFileTest, FinishedFilesTakeFreeNumberedNames) {
  fs::create_directories(dir / "b.txt");  // a folder of the name is taken too
  EXPECT_EQ(receive(1, "one", "a.txt"), dir / "a.txt");
  EXPECT_EQ(receive(2, "two", "a.txt"), dir / "a-2.txt");
  EXPECT_EQ(receive(3, "three", "a.txt"), dir / "a-3.txt");
  EXPECT_EQ(receive(4, "four", "b.txt"), dir / "b-2.txt");
  EXPECT_EQ(read(dir / "a-2.txt"), "two");
  EXPECT_EQ(marks.calls, 4);  // a failed mark does not stop finishing
  // The three a files, the folder b.txt and b-2.txt.
  EXPECT_EQ(entries(), 5u);   // no staging files left
}

// Many files of one name: the next one goes after the last, and once all ten
// thousand names are taken the transfer fails without leaving its staging file.
TEST_F(PartFileTest, TenThousandNamesOfOneKindAreTheLimit) {
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "";
  // With a.txt this makes 9999 taken names, which leaves a-10000.txt as the last free one.
  for (unsigned n = 2; n <= 9999; ++n) std::ofstream(dir / numbered_name("a.txt", n)) << "";
  EXPECT_EQ(receive(1, "last", "a.txt"), dir / "a-10000.txt");
  auto part = PartFile::create(dir, tid(2), 4);
  ASSERT_TRUE(part.ok());
  ASSERT_TRUE(part->write(bytes("more")).ok());
  auto done =
      std::move(*part).finish(crypto::sha256(bytes("more")), {"a.txt", false, false}, marks);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, FilesErrorKind::NoFreeName);
  EXPECT_EQ(entries(), 10000u) << "no staging file left";
}

TEST_F(PartFileTest, ALinkAtTheFinalNameIsNeverFollowed) {
  fs::create_directories(dir);
  // Lies beside the test folder, not in it, so TearDown does not reach it and the test removes it
  // itself.
  fs::path outside = dir.string() + "-outside";
  std::ofstream(outside) << "keep";
  // Opening a.txt for writing would go through the link and replace "keep"; the link has to count
  // as a taken name.
  fs::create_symlink(outside, dir / "a.txt");
  EXPECT_EQ(receive(1, "data", "a.txt"), dir / "a-2.txt");
  EXPECT_EQ(read(outside), "keep");
  fs::remove(outside);
}

TEST_F(PartFileTest, MismatchesLeaveNothingBehind) {
  {
    auto part = PartFile::create(dir, tid(1), 4);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE(part->write(bytes("abcd")).ok());
    // Same length but another last letter, so the size check passes and the digest alone decides.
    auto done = std::move(*part).finish(crypto::sha256(bytes("abce")), {"x.bin", false, false}, marks);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, FilesErrorKind::Mismatch);
    EXPECT_EQ(done.error().mismatch, MismatchOf::Digest);
  }
  {
    // Four of five announced bytes arrive. The digest fits those four, so only the size can be at
    // fault.
    auto part = PartFile::create(dir, tid(2), 5);
    ASSERT_TRUE(part->write(bytes("abcd")).ok());
    auto done = std::move(*part).finish(crypto::sha256(bytes("abcd")), {"x.bin", false, false}, marks);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().mismatch, MismatchOf::Size);
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PartFileTest, WritesPastTheAnnouncedSizeFailAndWriteNothing) {
  auto part = PartFile::create(dir, tid(1), 3);
  ASSERT_TRUE(part.ok());
  ASSERT_TRUE(part->write(bytes("ab")).ok());
  // 2 + 2 bytes exceed the announced 3. The write is refused whole; the one byte that would still
  // fit is not written either.
  auto over = part->write(bytes("cd"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FilesErrorKind::Overflow);
  EXPECT_EQ(part->written(), 2u);
  EXPECT_EQ(fs::file_size(part->path()), 2u);
}

TEST_F(PartFileTest, StagingFileIsNewAndRemovedWhenDropped) {
  fs::path staging;
  {
    auto part = PartFile::create(dir, tid(7), 10);
    ASSERT_TRUE(part.ok());
    staging = part->path();
    EXPECT_EQ(staging.filename(), ".00000000-0000-0000-0000-000000000007.part");
    // The same id gives the same staging name, and a file that is already there is an error, never
    // reused.
    auto again = PartFile::create(dir, tid(7), 10);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, FilesErrorKind::Io);
  }
  EXPECT_FALSE(fs::exists(staging));
  {
    // Already gone before the drop: nothing to do.
    auto part = PartFile::create(dir, tid(8), 10);
    fs::remove(part->path());
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PartFileTest, XattrMarkNamesTheOrigin) {
  fs::create_directories(dir);
  fs::path p = dir / "f";
  std::ofstream(p) << "x";
  XattrMarks xattr("qev:peer", "qev:room");
  auto r = xattr.mark_downloaded(p);
  if (!r.ok()) GTEST_SKIP() << "no user extended attributes here: " << r.error().text();
  char buf[64] = {};
  // getxattr adds no terminating zero and returns -1 on failure, so the text is built from the
  // returned length.
  ssize_t n = ::getxattr(p.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "qev:peer");
}

// procfs keeps no user attributes: a received file on such a file system is
// reported unmarked, not as marked.
TEST_F(PartFileTest, XattrMarkFailsWhereTheFileSystemKeepsNoAttributes) {
  XattrMarks xattr("qev:peer", "qev:room");
  auto r = xattr.mark_downloaded("/proc/self/status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOTSUP);
}

}  // namespace
}  // namespace qev::files
