#pragma once
// Files that readers must never see half written: the content goes into a
// uniquely named temporary file beside the target, is flushed to disk and is
// renamed onto the target in one step. The one atomic writer of the project.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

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

// Reads a whole file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

namespace testing {
// Makes the next flush fail with this errno (0 clears it); tests only.
void fail_next_flush(int err);
// Called after the content is on disk and before the rename (nullptr clears
// it); lets a test kill its process at that point.
void set_before_rename_hook(void (*hook)());
}  // namespace testing

}  // namespace tavro::support
