#pragma once
// Opening a meeting package (a folder or a ZIP archive holding "manifest.json")
// and the file name a package is given after its meeting's title.
//
// Only the manifest is ever read: strict manifest and record decoding (a path that leaves the
// package is refused), opening under size and entry limits (the declared entry count checked before
// the directory is read, duplicate entry names refused). `tools/meeting-package-info` prints a
// package's meeting id and file name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qev/meeting_package/manifest.hpp"
#include "tavro/support/result.hpp"

namespace qev::meeting_package {

inline constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kEntryLimit = 10'000;
inline constexpr std::size_t kFileStemLimit = 150;  // characters, before the reserved-name mark

enum class PackageErrorKind : std::uint8_t {
  Invalid,
  ManifestTooLarge,
  UnsupportedFormatVersion,
  TooManyEntries,
  Io,
};

// "invalid", "manifestTooLarge", "unsupportedFormatVersion", "tooManyEntries", "io".
std::string_view text(PackageErrorKind k);

struct PackageError {
  PackageErrorKind kind = PackageErrorKind::Invalid;
  std::int64_t format_version = 0;  // UnsupportedFormatVersion: the manifest's number
  int os_error = 0;                 // Io: the errno of the failed open or read
  friend bool operator==(const PackageError&, const PackageError&) = default;
};

enum class PackageSourceKind : std::uint8_t { Folder, Zip };

struct PackageSource {
  PackageSourceKind kind = PackageSourceKind::Folder;
  std::filesystem::path path;  // as the caller gave it
  std::string root_prefix;     // Zip: "" or "<top folder>/"
  friend bool operator==(const PackageSource&, const PackageSource&) = default;
};

// An opened package: what its callers use of the manifest, which was checked
// whole (check_manifest); holds no open file.
struct MeetingPackage {
  std::string meeting_id;  // meetingUUID in lower case, 36 characters
  std::string title;       // the meeting's title
  PackageSource source;

  // Reads only the manifest, under the size and entry limits; blocks on file input.
  static tavro::support::Result<MeetingPackage, PackageError> open(const std::filesystem::path& path);
};

// The title made safe as a file name: blanked characters joined by "-", at most
// 150 characters, no trailing dots, reserved device names marked with "_".
std::string meeting_file_stem(std::string_view title);
// meeting_file_stem(title) + ".gofa".
std::string meeting_file_name(std::string_view title);

}  // namespace qev::meeting_package
