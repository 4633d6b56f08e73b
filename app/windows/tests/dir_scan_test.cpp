/*
 * Checks the two folder scans, newest write time and name lookup without regard to ASCII case,
 * first on in-memory listings and then on a real temporary folder. The in-memory cases can inject
 * failed entries and count how many entries were read; the real folder adds directories, a
 * dangling link and a missing path.
 */
#include "qev/app/windows/dir_scan.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace qw = qev::app::windows;
namespace fs = std::filesystem;

namespace {

qw::ListingItem entry(std::string name, qw::FileTime t) {
  return {qw::DirEntry{std::move(name), t}, {}};
}
// Stands for an entry that could not be read: no value, only an error code.
qw::ListingItem failed() {
  return {std::nullopt, std::make_error_code(std::errc::permission_denied)};
}

TEST(DirScan, NewestWriteTime) {
  struct Case {
    const char* name;
    std::vector<qw::ListingItem> items;
    qw::FileTime start, want;
  };
  const Case cases[] = {
      {"empty", {}, 42, 42},
      {"all older than the start", {entry("a", 10), entry("b", 41)}, 42, 42},
      {"newest wins", {entry("a", 10), entry("b", 900), entry("c", 50)}, 42, 900},
      {"a failed entry is skipped, the scan goes on", {failed(), entry("b", 77), failed()}, 0, 77},
      {"signed comparison", {entry("a", -5)}, -10, -5},
  };
  for (const Case& c : cases) {
    qw::VectorListing listing(c.items);
    EXPECT_EQ(qw::newest_write_time(listing, c.start), c.want) << c.name;
  }
}

TEST(DirScan, FindEntryIgnoringAsciiCase) {
  struct Case {
    const char* sought;
    std::vector<qw::ListingItem> items;
    std::optional<std::string> want;
    std::size_t read;  // entries read before the scan stopped
  };
  // The first match in listing order wins, even if an exact one follows: "Call-Result" is taken at
  // entry 2 and "call-result" is never read. Without a match the whole listing is read.
  const Case cases[] = {
      {"call-result",
       {entry("Call-Results", 1), entry("Call-Result", 2), entry("call-result", 3)},
       "Call-Result",
       2},
      {"call-result", {entry("Call-Results", 1)}, std::nullopt, 1},
      {"\xc3\xa9t\xc3\xa9", {entry("\xc3\x89t\xc3\xa9", 1)}, std::nullopt, 1},  // É against é
      {"abc", {failed(), entry("ABC", 1)}, "ABC", 2},
      {"ab\xff", {entry("AB\xff", 1)}, std::nullopt, 1},  // not UTF-8: never matches
  };
  for (const Case& c : cases) {
    qw::VectorListing listing(c.items);
    const auto found = qw::find_entry_ignoring_case(listing, c.sought);
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.want) << c.sought;
    EXPECT_EQ(listing.read(), c.read) << c.sought;
  }
}

TEST(DirScan, RealFolder) {
  // The process id keeps parallel runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qev-dirscan-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Call-Result");
  std::ofstream(dir / "old.txt") << "x";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(dir / "old.txt", old_time);
  fs::last_write_time(dir / "Call-Result", old_time + std::chrono::hours(1));
  // The link is created now, while the newest expected time is 47 hours old, so the scan must not
  // count the link's own time.
  fs::create_symlink(dir / "missing", dir / "dangling");

  qw::FolderListing all(dir);
  EXPECT_EQ(qw::newest_write_time(all, 0), qw::file_time_of(old_time + std::chrono::hours(1)));
  // Each scan gets a fresh listing, since scanning reads entries off it.
  qw::FolderListing again(dir);
  EXPECT_EQ(qw::find_entry_ignoring_case(again, "call-result")->name, "Call-Result");
  qw::FolderListing none(dir / "absent");
  EXPECT_EQ(qw::newest_write_time(none, 7), 7);
  // 1970-01-01 in file time.
  EXPECT_EQ(qw::file_time_of(std::chrono::file_clock::from_sys(std::chrono::sys_seconds{})),
            116444736000000000LL);
  fs::remove_all(dir);
}

}  // namespace
