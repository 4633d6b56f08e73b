#pragma once
// Reading the bytes of "manifest.json" out of a folder or a ZIP archive,
// never more than the limit plus one byte.
#include <filesystem>
#include <string>

#include "qev/meeting_package/package.hpp"

namespace qev::meeting_package::impl {

struct ManifestBytes {
  std::string bytes;
  PackageSource source;
};

using ManifestRead = tavro::support::Result<ManifestBytes, PackageError>;

inline PackageError package_error(PackageErrorKind kind, int os_error = 0) {
  return PackageError{kind, 0, os_error};
}

ManifestRead read_folder_manifest(const std::filesystem::path& folder);
// `fd` is an open regular file; it is closed before this returns.
ManifestRead read_zip_manifest(int fd, const std::filesystem::path& path);

}  // namespace qev::meeting_package::impl
