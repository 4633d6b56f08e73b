/*
 * Checks what OfferSource makes of a picked file or folder: a file is offered as it is, a folder
 * as a zip archive in the temporary folder. The archives are read back with the unzip program, so
 * the format is judged independently of the code that wrote it. Several tests change the disk
 * between two steps, to show that the offer stays with what was opened and doesn't follow the path
 * again. The archive lives as long as some copy of its OfferSource, which is why scopes matter
 * here.
 */
#include "qev/files/offer_source.hpp"

#include "archive_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tavro/support/encoding.hpp"

namespace qev::files {
namespace {

namespace fs = std::filesystem;

// Returns what the command prints to standard output. If it can't be started the result is empty,
// and the caller's comparison fails.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}

// Sets access and modification time alike, and stamps a link itself instead of its target.
void set_mtime(const fs::path& p, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

struct OfferSourceTest : ::testing::Test {
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("qev-offer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // Archives get a folder of their own, so that temp_files counts nothing else.
    fs::create_directories(root / "tmp");
    limits.max_archive_bytes = 100'000'000;
  }
  void TearDown() override { fs::remove_all(root); }
  std::size_t temp_files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root / "tmp"), fs::directory_iterator()));
  }
  fs::path root;
  ArchiveLimits limits;
};

TEST_F(OfferSourceTest, FolderPacksInOrderWithModesAndTimes) {
  fs::path f = root / "Photos";
  fs::create_directories(f / "b-sub");
  std::ofstream(f / "b-sub" / "z.txt") << "zzz";
  std::ofstream(f / "a.txt") << std::string(5000, 'a');
  std::ofstream(f / "c-old.txt") << "old";
  std::ofstream(f / "._meta") << "x";
  std::ofstream(f / "bell\a") << "x";  // libzip cannot store it: left out, the folder still packs
  fs::create_symlink("/etc/passwd", f / "link");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);  // never opened, so no hang
  set_mtime(f / "a.txt", 1700000459);                  // 2023-11-14 22:20:59 UTC
  set_mtime(f / "c-old.txt", 170000000);               // 1975

  auto src = OfferSource::prepare(f, root / "tmp", limits);
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ(src->kind, SourceKind::FolderArchive);
  EXPECT_EQ(src->display_name, "Photos.zip");
  EXPECT_TRUE(src->path.filename().string().starts_with("qev-transfer-"));
  EXPECT_EQ(src->size, fs::file_size(src->path));

  std::string names = run("unzip -Z1 '" + src->path.string() + "'");
  // Entries are sorted by name, and a folder's contents follow it directly. The "._" file, the
  // link and the pipe are missing as well as the name with the control character.
  EXPECT_EQ(names, "Photos/\nPhotos/a.txt\nPhotos/b-sub/\nPhotos/b-sub/z.txt\nPhotos/c-old.txt\n");
  // unzip shows local time, so the zone is fixed to keep the expected times valid on any machine.
  std::string listing = run("TZ=UTC unzip -Z -T '" + src->path.string() + "'");
  EXPECT_NE(listing.find("drwxr-xr-x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  // Zip times count in steps of two seconds, so 59 became 58. They start in 1980, which is where
  // the file from 1975 ends up.
  EXPECT_NE(listing.find("defN 20231114.222058 Photos/a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("19800101.000000 Photos/c-old.txt"), std::string::npos) << listing;
  EXPECT_EQ(run("unzip -p '" + src->path.string() + "' Photos/b-sub/z.txt"), "zzz");

  auto digest = src->digest();
  ASSERT_TRUE(digest.ok());
  // Kept apart because src is about to be overwritten.
  fs::path archive = src->path;
  {
    // While the copy exists, the assignment to src doesn't remove the archive; the end of the
    // block does.
    OfferSource copy = *src;
    src = OfferSource::prepare(f / "a.txt", root / "tmp", limits);
  }
  EXPECT_FALSE(fs::exists(archive));  // the last holder let go
  EXPECT_EQ(src->kind, SourceKind::PlainFile);
  EXPECT_EQ(src->size, 5000u);
}

TEST_F(OfferSourceTest, EmptyFolderStillHasItsEntry) {
  fs::create_directories(root / "empty");
  auto src = OfferSource::prepare(root / "empty", root / "tmp", limits);
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ(run("unzip -Z1 '" + src->path.string() + "'"), "empty/\n");
}

TEST_F(OfferSourceTest, LimitsStopThePackingAndRemoveTheArchive) {
  fs::path f = root / "f";
  fs::path deep = f;
  // Makes 33 levels below f, one more than the default limits permit. Removing the deepest folder
  // leaves 32.
  for (int i = 0; i < 33; ++i) deep /= "d";
  fs::create_directories(deep);
  auto too_deep = OfferSource::prepare(f, root / "tmp", limits);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind, FilesErrorKind::LimitExceeded);
  fs::remove(deep);
  EXPECT_TRUE(OfferSource::prepare(f, root / "tmp", limits).ok());  // 32 levels pack
  fs::remove_all(f);

  fs::create_directories(f);
  for (int i = 0; i < 5; ++i)
    std::ofstream(f / ("n" + std::to_string(i))) << std::string(1000, 'x');
  struct Case {
    const char* what;
    ArchiveLimits limits;
    bool ok;
  };
  // The folder itself is an entry, so five files make six. Their content is 5000 bytes, above
  // 4500. Six entries need at least 6 × (30 + 46) = 456 bytes of zip headers, so 300 is too small
  // however well the content compresses.
  const Case cases[] = {
      {"entries exactly", {6, 32, 1'000'000, 1'000'000, {}}, true},
      {"one entry too many", {5, 32, 1'000'000, 1'000'000, {}}, false},
      {"content", {100, 32, 4500, 1'000'000, {}}, false},
      {"archive size", {100, 32, 1'000'000, 300, {}}, false},
  };
  for (const Case& c : cases) {
    auto src = OfferSource::prepare(f, root / "tmp", c.limits);
    EXPECT_EQ(src.ok(), c.ok) << c.what;
    if (!src.ok()) {
      EXPECT_EQ(src.error().kind, FilesErrorKind::LimitExceeded) << c.what;
    }
  }
  // Covers the successful cases too: their sources went out of scope and took the archives along.
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(OfferSourceTest, LinksAreNotOfferedAndSourcesMustNotGrow) {
  std::ofstream(root / "file") << "abc";
  fs::create_symlink(root / "file", root / "link");
  // The link's target is an ordinary file that is offered below, so the link alone is the reason
  // for the refusal.
  auto link = OfferSource::prepare(root / "link", root / "tmp", limits);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, FilesErrorKind::NotOfferable);
  auto src = OfferSource::prepare(root / "file", root / "tmp", limits);
  ASSERT_TRUE(src.ok());
  // The file grows from 3 to 7 bytes after its size was taken, which digest reports as an error.
  std::ofstream(root / "file", std::ios::app) << "more";
  EXPECT_EQ(src->digest().error().kind, FilesErrorKind::SourceChanged);
}

// A process that can write into the picked folder swaps a sub-folder for a
// link between the walk and the writing of the archive: the archive still
// holds what the walk saw, never what the link leads to.
TEST_F(OfferSourceTest, SubFolderSwappedForALinkAfterTheWalkIsNotFollowed) {
  // Both folders hold a file of the same name, so the extracted content tells which one was read.
  fs::create_directories(root / "picked" / "sub");
  std::ofstream(root / "picked" / "sub" / "notes.txt") << "notes";
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "notes.txt") << "secret";

  const fs::path archive = root / "tmp" / "a.zip";
  impl::ArchiveSink sink;
  // The test drives the walk directly, as OfferSource::prepare leaves no gap for the swap. It owns
  // this descriptor and must keep it open until walk.close has written the archive.
  sink.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  sink.max = 1'000'000;
  impl::ArchiveWalk walk;
  walk.limits = limits;
  ASSERT_TRUE(walk.open(sink).ok());
  auto folder = open_without_links(fs::canonical(root / "picked"));
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(walk.add_dir(folder.value()->fd(), "picked/", 0).ok());

  // The swap falls between collecting the entries and writing them. The real folder is moved, not
  // deleted, so its content can still be read.
  fs::rename(root / "picked" / "sub", root / "moved");
  fs::create_directory_symlink(root / "elsewhere", root / "picked" / "sub");
  auto closed = walk.close(sink);
  ::close(sink.fd);
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(run("unzip -p '" + archive.string() + "' picked/sub/notes.txt"), "notes");

  // A link anywhere on the picked folder's own path is refused as well.
  EXPECT_FALSE(open_without_links(root / "picked" / "sub" / ".").ok());
}

// What was opened is what is offered: the path swapped for a link afterwards
// (or its file replaced) changes neither the size, the digest nor the bytes.
TEST_F(OfferSourceTest, AnOpenedFileStaysTheOneOffered) {
  const fs::path picked = root / "report.txt";
  std::ofstream(picked) << "the report";
  // Longer than the 10 bytes of the report, so a wrong choice would show in the size too.
  std::ofstream(root / "secret.txt") << "a much longer secret text";
  auto opened = open_without_links(fs::canonical(picked));
  ASSERT_TRUE(opened.ok());
  fs::rename(picked, root / "report-moved.txt");
  fs::create_symlink(root / "secret.txt", picked);

  // The path leads to the link by now, yet size and digest must come from the opened file.
  auto source = OfferSource::prepare_opened(opened.value(), picked, root / "tmp", limits);
  ASSERT_TRUE(source.ok()) << source.error().text();
  EXPECT_EQ(source->display_name, "report.txt");
  EXPECT_EQ(source->size, 10u);
  auto digest = source->digest();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, crypto::sha256(tavro::support::as_bytes(std::string("the report"))));

  // Opened from "/" without following: the link now on the path is refused,
  // and so is a link on the way to a file.
  EXPECT_FALSE(open_without_links(picked).ok());
  fs::create_directories(root / "real");
  std::ofstream(root / "real" / "f.txt") << "f";
  fs::create_directory_symlink(root / "real", root / "via");
  // absolute keeps "via" in the path, where canonical would resolve it and leave no link to
  // refuse.
  EXPECT_FALSE(open_without_links(fs::absolute(root / "via" / "f.txt")).ok());
  EXPECT_TRUE(open_without_links(fs::canonical(root / "real" / "f.txt")).ok());
  EXPECT_FALSE(open_without_links("relative/f.txt").ok());

  // A FIFO opens without waiting for a writer, and is not offered.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto pipe = open_without_links(fs::canonical(root / "pipe"));
  ASSERT_TRUE(pipe.ok());
  // Opening succeeded, so the refusal comes from the kind of file found behind the descriptor.
  auto refused = OfferSource::prepare_opened(pipe.value(), root / "pipe", root / "tmp", limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, FilesErrorKind::NotOfferable);
  EXPECT_EQ(OfferSource::prepare(root / "pipe", root / "tmp", limits).error().kind,
            FilesErrorKind::NotOfferable);
}

TEST(DosTime, ClampsAndRounds) {
  EXPECT_EQ(dos_time_of(-5).date, DosTime{}.date);
  DosTime t = dos_time_of(1700000459);
  // The low five bits hold the seconds halved: 59 / 2 gives 29.
  EXPECT_EQ(t.time & 0x1F, 29);  // 59 s stored as 58
}

}  // namespace
}  // namespace qev::files
