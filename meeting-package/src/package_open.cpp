/*
 * Opens a meeting package from a path and gives back its id, title and source, or a PackageError.
 * open() looks at the path without following a link, then takes the manifest bytes through the
 * folder reader for a directory or the ZIP reader for a regular file. Both routes meet at
 * check_manifest, after which the format version and then the UUID are tested. A parse failure
 * becomes a plain Invalid, so its message does not reach the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "manifest_source.hpp"
#include "qev/meeting_package/package.hpp"
#include "tavro/support/atomic_file.hpp"

namespace qev::meeting_package {

namespace impl {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The form is 8-4-4-4-12: 32 hex digits and 4 hyphens make the 36 characters. Either letter case
// passes, and the version and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

ManifestRead read_folder_manifest(const std::filesystem::path& folder) {
  // Only a plain file: a folder, a link, or a pipe that would block the open.
  auto bytes = tavro::support::read_file(folder / "manifest.json", kManifestLimit);
  if (!bytes) {
    // A manifest that is absent or not a regular file means the folder is no package, hence
    // Invalid. Other read failures stay Io and carry their error code.
    switch (bytes.error().kind) {
      case tavro::support::IoErrorKind::FileTooLarge:
        return tavro::support::err(package_error(PackageErrorKind::ManifestTooLarge));
      case tavro::support::IoErrorKind::NotRegularFile:
      case tavro::support::IoErrorKind::NotFound:
        return tavro::support::err(package_error(PackageErrorKind::Invalid));
      default: return tavro::support::err(package_error(PackageErrorKind::Io, bytes.error().code));
    }
  }
  return ManifestBytes{std::move(bytes).value(), PackageSource{PackageSourceKind::Folder, folder, {}}};
}

}  // namespace impl

std::string_view text(PackageErrorKind k) {
  switch (k) {
    case PackageErrorKind::Invalid: return "invalid";
    case PackageErrorKind::ManifestTooLarge: return "manifestTooLarge";
    case PackageErrorKind::UnsupportedFormatVersion: return "unsupportedFormatVersion";
    case PackageErrorKind::TooManyEntries: return "tooManyEntries";
    case PackageErrorKind::Io: return "io";
  }
  return "invalid";
}

tavro::support::Result<MeetingPackage, PackageError> MeetingPackage::open(
    const std::filesystem::path& path) {
  using impl::package_error;
  struct stat st {};
  // lstat describes the link itself, so even a link to a valid package is refused. The order of
  // the tests matters: st is filled only once lstat has succeeded.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return tavro::support::err(package_error(PackageErrorKind::Invalid));
  impl::ManifestRead read = [&]() -> impl::ManifestRead {
    if (S_ISDIR(st.st_mode)) return impl::read_folder_manifest(path);
    // O_NONBLOCK so that a named pipe cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tavro::support::err(package_error(PackageErrorKind::Io, errno));
    struct stat fst {};
    // Asks the open descriptor again, since the path may by now name something else than it did at
    // lstat.
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return tavro::support::err(package_error(PackageErrorKind::Invalid));
    }
    // The descriptor passes to the ZIP reader here, so no close follows.
    return impl::read_zip_manifest(fd, path);
  }();
  if (!read) return tavro::support::err(read.error());

  auto head = check_manifest(read.value().bytes);
  read.value().bytes = {};
  if (!head) return tavro::support::err(package_error(PackageErrorKind::Invalid));
  // The version is tested before the UUID: a version 2 manifest with a malformed UUID is reported
  // as UnsupportedFormatVersion, with the 2 in the error.
  if (head.value().format_version != 1)
    return tavro::support::err(
        PackageError{PackageErrorKind::UnsupportedFormatVersion, head.value().format_version, 0});
  if (!impl::is_hyphenated_uuid(head.value().meeting_uuid))
    return tavro::support::err(package_error(PackageErrorKind::Invalid));
  MeetingPackage package;
  package.meeting_id = std::move(head.value().meeting_uuid);
  // The UUID test leaves A to F as the only capitals possible, so two spellings of one UUID give
  // the same meeting_id.
  for (char& c : package.meeting_id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  package.title = std::move(head.value().title);
  package.source = std::move(read.value().source);
  return package;
}

}  // namespace qev::meeting_package
