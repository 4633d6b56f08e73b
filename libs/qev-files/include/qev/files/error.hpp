#pragma once
// Errors of the file-transfer operations and of received names.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/support/atomic_file.hpp"

namespace qev::files {

using tavro::support::IoError;

// Why an offered name is refused.
enum class NameError : std::uint8_t { Traversal = 0, Absolute = 1 };
std::string text(NameError e);

enum class FilesErrorKind : std::uint8_t {
  Io,
  NoFreeName,
  Mismatch,
  Overflow,
  LimitExceeded,
  NotOfferable,
  SourceChanged,
};

enum class MismatchOf : std::uint8_t { Size, Digest };

struct FilesError {
  FilesErrorKind kind = FilesErrorKind::Io;
  IoError io{};                         // for Io
  MismatchOf mismatch = MismatchOf::Size;  // for Mismatch

  static FilesError from_errno(int err, std::string_view what) {
    return FilesError{FilesErrorKind::Io, IoError::from_errno(err, what), MismatchOf::Size};
  }
  static FilesError of(FilesErrorKind kind) { return FilesError{kind, {}, MismatchOf::Size}; }
  std::string text() const;
};

}  // namespace qev::files
