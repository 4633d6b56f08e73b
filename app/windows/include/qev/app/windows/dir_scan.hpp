#pragma once
// Two scans over one directory listing: the newest last-write time, and an
// entry looked up by name with ASCII letters compared without case.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qev::app::windows {

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTime = std::int64_t;
FileTime file_time_of(std::filesystem::file_time_type t);

struct DirEntry {
  std::string name;  // as the file system gives it (not necessarily UTF-8)
  FileTime write_time = 0;
  bool operator==(const DirEntry&) const = default;
};

// An item that failed carries the error; both scans skip it.
struct ListingItem {
  std::optional<DirEntry> entry;
  std::error_code error;
};

class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // Nothing at the end.
  virtual std::optional<ListingItem> next() = 0;
};

class VectorListing final : public DirectoryListing {
 public:
  explicit VectorListing(std::vector<ListingItem> items) : items_(std::move(items)) {}
  std::optional<ListingItem> next() override;
  std::size_t read() const { return at_; }

 private:
  std::vector<ListingItem> items_;
  std::size_t at_ = 0;
};

// The entries of one folder (links not followed); a folder that cannot be
// opened lists nothing.
class FolderListing final : public DirectoryListing {
 public:
  explicit FolderListing(const std::filesystem::path& folder);
  std::optional<ListingItem> next() override;

 private:
  std::filesystem::directory_iterator it_;
  bool first_ = true;
};

FileTime newest_write_time(DirectoryListing& listing, FileTime start);
// Reads only up to the first match. A name that is not UTF-8 never matches.
std::optional<DirEntry> find_entry_ignoring_case(DirectoryListing& listing, std::string_view name);

}  // namespace qev::app::windows
