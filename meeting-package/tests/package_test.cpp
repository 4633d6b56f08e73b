/*
 * Builds meeting packages on disk, as folders and as ZIP archives, opens them with
 * MeetingPackage::open and checks the package or the error kind that comes back. Many tests start
 * from the same small valid manifest and change one thing: its size, the archive's entry names,
 * the counts its end record declares or the manifest's own values. Archives are written whole
 * first and then patched in place where a case needs headers that disagree with the content. Files
 * go into a directory per test below HOME, so tests share no files as long as their names differ.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "manifest_fixture.hpp"
#include "qev/meeting_package/package.hpp"
#include "zip_fixture.hpp"

namespace qev::meeting_package {
namespace {

namespace fs = std::filesystem;
using test::manifest_json;
using test::write_zip;
using test::ZipEntry;
using Kind = ZipEntry::Kind;

class PackageTest : public ::testing::Test {
 protected:
  // HOME must be set, since a null pointer may not be turned into a path. It should also hold
  // nothing from an earlier run: creating a link or a named pipe fails when its name is already
  // taken.
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  fs::path dir_;

  // A package that opens against expectation is reported by EXPECT_FALSE. The Invalid returned
  // then just avoids asking a good result for its error, so a caller comparing with Invalid still
  // ends in a failed test.
  PackageErrorKind error_of(const fs::path& p) {
    auto r = MeetingPackage::open(p);
    EXPECT_FALSE(r.ok()) << p;
    return r.ok() ? PackageErrorKind::Invalid : r.error().kind;
  }
  // A manifest padded with white space to exactly `size` bytes.
  static std::string padded(std::size_t size) {
    // JSON allows white space after the value, so the result stays a valid manifest of the wanted
    // size. `size` must be at least the length of the plain manifest, or the unsigned subtraction
    // wraps and append throws.
    std::string m = manifest_json();
    m.append(size - m.size(), ' ');
    return m;
  }
};

TEST_F(PackageTest, FolderPackage) {
  fs::create_directories(dir_ / "pkg");
  test::write_file(dir_ / "pkg" / "manifest.json",
                   manifest_json("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  auto r = MeetingPackage::open(dir_ / "pkg");
  ASSERT_TRUE(r.ok()) << text(r.error().kind);
  // The manifest wrote the id in capitals; it comes back in lower case, so one meeting has one
  // spelling of its id.
  EXPECT_EQ(r.value().meeting_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The source keeps the path as it was given, and a folder package has an empty root.
  EXPECT_EQ(r.value().source, (PackageSource{PackageSourceKind::Folder, dir_ / "pkg", ""}));
  EXPECT_EQ(r.value().title, "Weekly");

  // A link to a valid package is refused, as is a manifest that is a folder or a link.
  fs::create_directory_symlink(dir_ / "pkg", dir_ / "link");
  EXPECT_EQ(error_of(dir_ / "link"), PackageErrorKind::Invalid);
  fs::create_directories(dir_ / "dirmanifest" / "manifest.json");
  EXPECT_EQ(error_of(dir_ / "dirmanifest"), PackageErrorKind::Invalid);
  fs::create_directories(dir_ / "linkmanifest");
  fs::create_symlink(dir_ / "pkg" / "manifest.json", dir_ / "linkmanifest" / "manifest.json");
  EXPECT_EQ(error_of(dir_ / "linkmanifest"), PackageErrorKind::Invalid);
  // A named pipe would block an open; it is no manifest.
  fs::create_directories(dir_ / "fifo");
  // Asserted, because without the pipe the folder would just lack a manifest and the next check
  // would prove nothing about pipes.
  ASSERT_EQ(::mkfifo((dir_ / "fifo" / "manifest.json").c_str(), 0600), 0);
  EXPECT_EQ(error_of(dir_ / "fifo"), PackageErrorKind::Invalid);
  // A path that does not exist counts as Invalid, not Io; the same goes for an empty path.
  EXPECT_EQ(error_of(dir_ / "missing"), PackageErrorKind::Invalid);
  EXPECT_EQ(error_of(""), PackageErrorKind::Invalid);
}

TEST_F(PackageTest, ManifestSizeLimitInFolderAndArchive) {
  fs::create_directories(dir_ / "exact");
  // The limit is inclusive: a manifest of exactly kManifestLimit bytes opens and one byte more is
  // refused, with the same error kind for folder and archive.
  test::write_file(dir_ / "exact" / "manifest.json", padded(kManifestLimit));
  EXPECT_TRUE(MeetingPackage::open(dir_ / "exact").ok());
  fs::create_directories(dir_ / "over");
  test::write_file(dir_ / "over" / "manifest.json", padded(kManifestLimit + 1));
  EXPECT_EQ(error_of(dir_ / "over"), PackageErrorKind::ManifestTooLarge);

  write_zip(dir_ / "exact.zip", {{"manifest.json", padded(kManifestLimit)}});
  EXPECT_TRUE(MeetingPackage::open(dir_ / "exact.zip").ok());
  write_zip(dir_ / "over.zip", {{"manifest.json", padded(kManifestLimit + 1)}});
  EXPECT_EQ(error_of(dir_ / "over.zip"), PackageErrorKind::ManifestTooLarge);

  // Declares 100 bytes but inflates to more than the limit: never read past it.
  write_zip(dir_ / "liar.zip", {{"manifest.json", padded(kManifestLimit + 4096)}});
  // The declared 100 bytes are well under the limit, so a check of the declared size alone would
  // let this entry through. The limit has to hold for the bytes that really come out.
  test::patch_declared_size(dir_ / "liar.zip", "manifest.json", 100);
  EXPECT_EQ(error_of(dir_ / "liar.zip"), PackageErrorKind::ManifestTooLarge);
  // A small lie on a small manifest fails the read (checksum or length).
  write_zip(dir_ / "small-liar.zip", {{"manifest.json", manifest_json()}});
  // The real content is below the limit here, so the mismatch is reported as Invalid and not as
  // ManifestTooLarge.
  test::patch_declared_size(dir_ / "small-liar.zip", "manifest.json", 10);
  EXPECT_EQ(error_of(dir_ / "small-liar.zip"), PackageErrorKind::Invalid);
}

TEST_F(PackageTest, EntryLimit) {
  std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}};
  // Counting starts at 1 because the manifest is an entry too: it and f1 to f(kEntryLimit - 1)
  // make exactly kEntryLimit, which is still accepted.
  for (std::size_t i = 1; i < kEntryLimit; ++i) entries.push_back({"f" + std::to_string(i), ""});
  write_zip(dir_ / "full.zip", entries);
  EXPECT_TRUE(MeetingPackage::open(dir_ / "full.zip").ok());
  entries.push_back({"one-more", ""});
  write_zip(dir_ / "over.zip", entries);
  EXPECT_EQ(error_of(dir_ / "over.zip"), PackageErrorKind::TooManyEntries);
}

// The count an end record declares is checked before the central directory is
// read: a damaged archive that declares too many entries costs nothing.
TEST_F(PackageTest, DeclaredEntryCountIsCheckedBeforeTheDirectoryIsRead) {
  test::write_file(dir_ / "lone-over.zip", test::lone_end_record(10'001));
  EXPECT_EQ(error_of(dir_ / "lone-over.zip"), PackageErrorKind::TooManyEntries);
  // No directory stands behind the record. A count of 10,000 passes the limit and fails later as
  // Invalid, while 10,001 above stops at the count; the two error kinds show which check came
  // first.
  test::write_file(dir_ / "lone-ok.zip", test::lone_end_record(10'000));
  EXPECT_EQ(error_of(dir_ / "lone-ok.zip"), PackageErrorKind::Invalid);
  // The end record is the one whose comment runs to the end of the file, not
  // one in its comment.
  std::string commented = test::lone_end_record(10'001);
  const std::string hidden = test::lone_end_record(1) + "x";
  // Offset 20 is the low byte of the comment length in a ZIP end record, so `hidden` becomes the
  // outer record's comment and must stay shorter than 256 bytes. The inner record declares no
  // comment, yet the "x" follows it, so it does not reach the end of the file. Taking it by
  // mistake would give a count of 1 and not TooManyEntries.
  commented[20] = static_cast<char>(hidden.size());
  test::write_file(dir_ / "comment.zip", commented + hidden);
  EXPECT_EQ(error_of(dir_ / "comment.zip"), PackageErrorKind::TooManyEntries);

  const std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}, {"a.png", "png"}};
  write_zip(dir_ / "zip64.zip", entries);
  test::add_zip64_end(dir_ / "zip64.zip", 2);
  auto small = MeetingPackage::open(dir_ / "zip64.zip");
  EXPECT_TRUE(small.ok()) << text(small.error().kind);
  write_zip(dir_ / "zip64-over.zip", entries);
  // 400,000 does not fit the 16-bit count of the plain end record (at most 65,535), so the refusal
  // shows that the count was taken from the ZIP64 record.
  test::add_zip64_end(dir_ / "zip64-over.zip", 400'000);
  EXPECT_EQ(error_of(dir_ / "zip64-over.zip"), PackageErrorKind::TooManyEntries);
}

// The bytes of an end record declaring far too many entries, where a sender
// can put them (the archive comment, a stored file, an entry name), are
// content: the package still opens.
TEST_F(PackageTest, EndRecordBytesInsideTheArchiveAreContent) {
  const std::string fake = test::lone_end_record(60'000);
  // No NUL in a name: 30,000 entries on disks 257.
  const std::string fake_name = "PK\x05\x06\x01\x01\x01\x01\x30\x75\x30\x75";
  const std::string m = manifest_json();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string comment;
    std::string planted;
  } cases[] = {
      {"comment", {{"manifest.json", m}}, fake + " and more", fake},
      {"stored-file",
       {{"manifest.json", m}, {"a.png", "png" + fake + "png", Kind::Stored}},
       "",
       fake},
      {"entry-name", {{"manifest.json", m}, {"a" + fake_name + ".png", "png"}}, "", fake_name},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / (std::string(c.name) + ".zip");
    write_zip(p, c.entries, c.comment);
    // Checks that the planted bytes stand in the file unchanged. The file content is stored for
    // that reason: compression could break up the pattern, and the case would then pass without
    // testing anything.
    ASSERT_NE(test::read_file(p).find(c.planted), std::string::npos) << c.name;
    auto r = MeetingPackage::open(p);
    EXPECT_TRUE(r.ok()) << c.name << ": " << text(r.error().kind);
  }
  // A ZIP64 record the tail holds without the end record's locator is content too.
  const std::vector<ZipEntry> entries{{"manifest.json", m}, {"a.png", "png"}};
  write_zip(dir_ / "zip64-inside.zip", entries);
  test::add_zip64_end(dir_ / "zip64-inside.zip", 400'000);
  const std::string zip64 = test::read_file(dir_ / "zip64-inside.zip");
  // From this signature to the end of the file lie the ZIP64 record, its locator and the end
  // record. Stored as content of a new archive, they sit before that archive's central directory,
  // so no locator stands directly ahead of the real end record and the 400,000 must not count.
  const std::size_t from = zip64.find("PK\x06\x06");
  ASSERT_NE(from, std::string::npos);
  write_zip(dir_ / "zip64-stored.zip",
            {{"manifest.json", m}, {"z.bin", zip64.substr(from), Kind::Stored}});
  auto r = MeetingPackage::open(dir_ / "zip64-stored.zip");
  EXPECT_TRUE(r.ok()) << text(r.error().kind);
}

// Two entries of one name: which one a reader takes is up to the reader, so
// the package is refused whichever name is doubled.
TEST_F(PackageTest, DuplicateEntryNamesAreRefused) {
  const std::string m = manifest_json();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string from, to;
  } cases[] = {
      {"manifest",
       {{"manifest.json", m}, {"manifesX.json", "{}"}},
       "manifesX.json",
       "manifest.json"},
      {"manifest in folder",
       {{"p/manifest.json", m}, {"p/manifesX.json", m}},
       "p/manifesX.json",
       "p/manifest.json"},
      {"other entry", {{"manifest.json", m}, {"a.png", "1"}, {"b.png", "2"}}, "b.png", "a.png"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / (std::string(c.name) + ".zip");
    write_zip(p, c.entries);
    // The archive has to open before the rename, so that the refusal afterwards can come from the
    // doubled name alone.
    ASSERT_TRUE(MeetingPackage::open(p).ok()) << c.name;
    // Both names have the same length in each case, 13 bytes for "manifesX.json" and
    // "manifest.json", so replacing one by the other moves no offset in the archive.
    test::rename_entries(p, c.from, c.to);
    EXPECT_EQ(error_of(p), PackageErrorKind::Invalid) << c.name;
  }
}

// A manifest at the top wins over those in folders. Without one, a folder directly below the top
// may hold it; among several, a single folder ending in .gofa, in either case of letters, decides,
// and two equal candidates are refused. Deeper manifests and those under __MACOSX do not count.
TEST_F(PackageTest, ArchiveRootsAndRefusedEntries) {
  const std::string m = manifest_json();
  // `root` is the prefix the opened package reports: empty for a manifest at the top, otherwise
  // the folder name with its closing slash.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::optional<std::string> root;  // nullopt: Invalid
  } cases[] = {
      {"root", {{"x.gofa/manifest.json", "junk"}, {"manifest.json", m}}, ""},
      {"notes", {{"Notes/manifest.json", m}, {"Notes/shot.png", "png"}}, "Notes/"},
      {"gofa", {{"a/manifest.json", m}, {"b.GOFA/manifest.json", m}}, "b.GOFA/"},
      {"two-gofa", {{"a.gofa/manifest.json", m}, {"b.gofa/manifest.json", m}}, std::nullopt},
      {"two-plain", {{"a/manifest.json", m}, {"b/manifest.json", m}}, std::nullopt},
      {"macos", {{"__MACOSX/manifest.json", "junk"}, {"m/manifest.json", m}}, "m/"},
      {"deep", {{"a/b/manifest.json", m}}, std::nullopt},
      {"none", {{"other.json", m}}, std::nullopt},
      {"dup-folder", {{"p/manifest.json", m}, {"p/manifest.json.bak", m}}, "p/"},
      {"link", {{"manifest.json", m, Kind::Link}}, std::nullopt},
      {"encrypted", {{"manifest.json", m, Kind::Encrypted}}, std::nullopt},
      {"folder-entry", {{"manifest.json/", "", Kind::Folder}, {"x/manifest.json", m}}, "x/"},
      {"dotdot", {{"../manifest.json", m}}, std::nullopt},
      {"absolute", {{"/manifest.json", m}}, std::nullopt},
      // Names that would climb out are never extracted; only the manifest is.
      {"climbing-other", {{"manifest.json", m}, {"a/../../x.png", "png"}}, ""},
      {"backslash-climb", {{"manifest.json", m}, {"..\\x.png", "png"}}, ""},
      {"backslash-manifest", {{"manifest.json", m}, {"..\\manifest.json", m}}, ""},
      {"backslash-manifest-alone", {{"..\\manifest.json", m}}, std::nullopt},
      {"drive", {{"manifest.json", m}, {"C:x.png", "png"}}, ""},
      {"dotdot-beside-folder", {{"../manifest.json", m}, {"x.gofa/manifest.json", m}}, "x.gofa/"},
      {"dots-in-names", {{"manifest.json", m}, {"a..b/..c", "x"}}, ""},
      {"bad-json", {{"manifest.json", "{"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / (std::string(c.name) + ".zip");
    write_zip(p, c.entries);
    auto r = MeetingPackage::open(p);
    // Tests whether a root is given, not whether it is empty: "" is a successful case.
    if (c.root) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << text(r.error().kind);
      EXPECT_EQ(r.value().source, (PackageSource{PackageSourceKind::Zip, p, *c.root})) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, PackageErrorKind::Invalid) << c.name;
    }
  }
}

TEST_F(PackageTest, FilesThatAreNoArchiveAndManifestChecks) {
  test::write_file(dir_ / "plain.txt", "not a zip at all");
  EXPECT_EQ(error_of(dir_ / "plain.txt"), PackageErrorKind::Invalid);
  // The content is no archive either, so getting Io with EACCES, and not Invalid, shows that the
  // failed open itself is reported.
  test::write_file(dir_ / "locked.zip", "x");
  ::chmod((dir_ / "locked.zip").c_str(), 0);
  if (::geteuid() != 0) {  // root opens any file
    auto r = MeetingPackage::open(dir_ / "locked.zip");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PackageErrorKind::Io);
    EXPECT_EQ(r.error().os_error, EACCES);
  }

  // The id "x" is no valid id, yet the error names the version: the format version is judged
  // before the id. The error also carries the version found, here 2.
  write_zip(dir_ / "v2.zip", {{"manifest.json", manifest_json("x", "", "2")}});
  auto v2 = MeetingPackage::open(dir_ / "v2.zip");
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error(), (PackageError{PackageErrorKind::UnsupportedFormatVersion, 2, 0}));
  write_zip(dir_ / "v1float.zip", {{"manifest.json", manifest_json("x", "", "1.0")}});
  // A version written as 1.0 is Invalid, not an unsupported version.
  EXPECT_EQ(error_of(dir_ / "v1float.zip"), PackageErrorKind::Invalid);

  // In turn: braces around the id, no hyphens, one digit short, a letter that is no hex digit, and
  // an underscore in place of the last hyphen.
  for (const char* uuid : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                           "0f8fad5b-d9cb-469f-a165_70867728950e"}) {
    write_zip(dir_ / "uuid.zip", {{"manifest.json", manifest_json(uuid)}});
    EXPECT_EQ(error_of(dir_ / "uuid.zip"), PackageErrorKind::Invalid) << uuid;
  }
}

}  // namespace
}  // namespace qev::meeting_package
