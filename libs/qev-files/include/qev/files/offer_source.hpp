#pragma once
// What an outgoing offer reads its bytes from: a picked file, or a picked
// folder packed into a temporary ZIP archive under fixed limits.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qev/crypto/hash.hpp"
#include "qev/files/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::files {

struct ArchiveLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_depth = 32;
  std::uint64_t max_content_bytes = 1'073'741'824ULL;
  std::uint64_t max_archive_bytes = 0;
  // Entries (given by their full path) that stay out of the archive, with
  // everything below them; counted in `OfferSource::skipped`.
  std::function<bool(const std::filesystem::path&)> skip;
};

// Deletes the temporary archive when the last holder lets go.
class TempArchive {
 public:
  explicit TempArchive(std::filesystem::path path) : path_(std::move(path)) {}
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class SourceKind : std::uint8_t { PlainFile, FolderArchive };

// One open descriptor, closed with its last holder.
class OpenedFile {
 public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens an absolute path read-only from "/", one component at a time,
// following no link anywhere (a link on the way is ELOOP or ENOTDIR in the
// error); opening a FIFO or a device never waits.
tavro::support::Result<std::shared_ptr<OpenedFile>, FilesError> open_without_links(
    const std::filesystem::path& path);

struct OfferSource {
  SourceKind kind = SourceKind::PlainFile;
  std::filesystem::path path;
  std::string display_name;
  std::uint64_t size = 0;
  std::shared_ptr<TempArchive> temp_archive;
  std::uint64_t skipped = 0;  // entries of a folder left out by `ArchiveLimits::skip`
  // The bytes are read through this descriptor (the file, or the archive),
  // never by `path` again.
  std::shared_ptr<const OpenedFile> file;

  // Opens `path` (its last component not followed), then as below.
  static tavro::support::Result<OfferSource, FilesError> prepare(
      const std::filesystem::path& path, const std::filesystem::path& temp_dir,
      const ArchiveLimits& limits);
  // From a descriptor opened and checked before: a plain file is offered as
  // it is, a folder packed by a walk that starts at the descriptor (`path`
  // names it and its entries); anything else is not offerable.
  static tavro::support::Result<OfferSource, FilesError> prepare_opened(
      std::shared_ptr<const OpenedFile> opened, const std::filesystem::path& path,
      const std::filesystem::path& temp_dir, const ArchiveLimits& limits);
  // SHA-256 of the bytes, never past `size`.
  tavro::support::Result<crypto::Digest, FilesError> digest() const;
};

// MS-DOS date and time of a Unix time in UTC; 1980-01-01 00:00:00 outside 1980..2107.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (0 << 9) | (1 << 5) | 1;
};
DosTime dos_time_of(std::int64_t unix_seconds);

}  // namespace qev::files
