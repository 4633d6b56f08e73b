#pragma once
// Files that readers must never see half written: the content goes into a
// uniquely named temporary file beside the target, is flushed to disk and is
// renamed onto the target in one step. The one atomic writer of the project.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavro/support/result.hpp"

namespace tavro::support {

enum class IoErrorKind {
  Other = 0,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  WriteZero,
  IsADirectory,
  StorageFull,
  NotRegularFile,  // a link, folder, FIFO or device where a file was expected
  FileTooLarge,
  ChangedOutside,  // the target changed between the caller's comparison and the rename
};
std::string_view text(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int code = 0;  // errno, 0 when none
  std::string message;

  static IoError from_errno(int err, std::string_view what);
  static IoError from_error_code(const std::error_code& ec, std::string_view what);
  std::string text() const;
};
IoErrorKind kind_from_errno(int err);

// The temporary-file name of one attempt: ".<base>.<pid>-<counter>-<nanos>.tmp",
// base = the first 64 code points of the target's file name ("file" when none).
std::string temp_file_name(const std::filesystem::path& target, std::uint32_t pid,
                           std::uint64_t counter, std::uint32_t sub_second_nanos);

struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};
// Creates a new temporary file for `target` in `folder` (exclusive create;
// up to 16 attempts on name collisions).
Result<TempFile, IoError> open_temp_file(const std::filesystem::path& folder,
                                         const std::filesystem::path& target);

Result<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> bytes);
Result<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                        std::string_view bytes);
Result<void, IoError> copy_file_atomic(const std::filesystem::path& target,
                                       const std::filesystem::path& source);

// A descriptor that is closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Closes the held descriptor and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// A file opened for reading that was checked on its descriptor: a regular
// file of at most the caller's limit.
class OpenedFile {
 public:
  OpenedFile(UniqueFd fd, const struct stat& st) : fd_(std::move(fd)), stat_(st) {}
  int fd() const { return fd_.get(); }
  const struct stat& status() const { return stat_; }

 private:
  UniqueFd fd_;
  struct stat stat_;
};

// Opens `name` (relative to the folder descriptor `dir`, or AT_FDCWD) without
// following a link in its last part and without waiting on a FIFO; anything
// but a regular file is NotRegularFile, more than `limit` bytes FileTooLarge.
Result<OpenedFile, IoError> open_regular_file(int dir, const std::filesystem::path& name,
                                              std::uint64_t limit);
// Reads an opened file to its end; a file that grew past `limit` is FileTooLarge.
Result<std::string, IoError> read_opened_file(const OpenedFile& file, std::uint64_t limit);
// The one reader of files the programs read back: both steps above.
Result<std::string, IoError> read_file(const std::filesystem::path& path, std::uint64_t limit);
// The reader's refusal of what it found (a link, a FIFO, a folder, a device,
// a file over the limit), as opposed to a failure to read.
inline bool refused_as_file(const IoError& e) {
  return e.kind == IoErrorKind::NotRegularFile || e.kind == IoErrorKind::FileTooLarge;
}

// Replaces `target` only if it still holds `expected` (nullopt: only if it
// does not exist) at the moment of the rename. The content is exchanged with
// the target in one step and the displaced file is compared afterwards; a
// displaced file that differs is put back and the result is ChangedOutside.
Result<void, IoError> replace_file_if_unchanged(const std::filesystem::path& target,
                                                std::string_view bytes,
                                                const std::optional<std::string>& expected);

// Removes temporary files that an interrupted atomic write left in `folder`:
// regular files of this user whose names follow our temporary patterns
// (".<name>.<pid>-<n>-<nanos>.tmp" and ".tmp" + six letters or digits), except
// those of a process that still runs. Links and everything else stay. The
// number of files removed.
std::size_t sweep_temp_files(const std::filesystem::path& folder);

// A temporary name of a writer outside this file: `prefix`, the writing
// process's id, `separator`, `tail` lower-case letters or digits, `ending`.
struct TempNamePattern {
  std::string_view prefix;
  char separator = '-';
  std::size_t tail = 0;
  std::string_view ending;
};
// The name of this process's temporary with `tail` (of the pattern's length).
std::string temp_name(const TempNamePattern& pattern, std::string_view tail);
// The writing process's id when `name` follows `pattern`.
std::optional<long> temp_name_writer(const TempNamePattern& pattern, std::string_view name);
// As above, for the names of `patterns` only, in `folder` and the folders
// below it down to `depth` levels; a link is never entered. Only names with
// the writer's id are swept, so a folder shared with other programs is safe.
std::size_t sweep_temp_files(const std::filesystem::path& folder,
                             std::span<const TempNamePattern> patterns, int depth = 0);

namespace testing {
// Makes the next flush fail with this errno (0 clears it); tests only.
void fail_next_flush(int err);
// Called after the content is on disk and before the rename (nullptr clears
// it); lets a test kill its process at that point.
void set_before_rename_hook(void (*hook)());
}  // namespace testing

}  // namespace tavro::support
