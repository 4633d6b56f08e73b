#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "manifest_source.hpp"
#include "qev/meeting_package/package.hpp"

namespace qev::meeting_package {

namespace impl {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Reads at most kManifestLimit + 1 bytes of an open file that is expected to
// hold `expected` bytes.
tavro::support::Result<std::string, PackageError> read_limited(int fd, std::uint64_t expected) {
  std::string out;
  // Room for what the file holds, so that the text is never copied to grow.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kManifestLimit)) + 1);
  char buf[64 * 1024];
  while (out.size() <= kManifestLimit) {
    std::size_t want = std::min(sizeof buf, kManifestLimit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tavro::support::err(package_error(PackageErrorKind::Io, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > kManifestLimit) return tavro::support::err(package_error(PackageErrorKind::ManifestTooLarge));
  return out;
}

}  // namespace

ManifestRead read_folder_manifest(const std::filesystem::path& folder) {
  std::filesystem::path manifest = folder / "manifest.json";
  struct stat st {};
  if (::lstat(manifest.c_str(), &st) != 0) return tavro::support::err(package_error(PackageErrorKind::Invalid));
  // Only a plain file: a folder, a link, or a pipe that would block the open.
  if (!S_ISREG(st.st_mode)) return tavro::support::err(package_error(PackageErrorKind::Invalid));
  if (static_cast<std::uint64_t>(st.st_size) > kManifestLimit)
    return tavro::support::err(package_error(PackageErrorKind::ManifestTooLarge));
  int fd = ::open(manifest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tavro::support::err(package_error(PackageErrorKind::Io, errno));
  // Swapped for something else since the lstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tavro::support::err(package_error(PackageErrorKind::Invalid));
  }
  auto bytes = read_limited(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  if (!bytes) return tavro::support::err(bytes.error());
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
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return tavro::support::err(package_error(PackageErrorKind::Invalid));
  impl::ManifestRead read = [&]() -> impl::ManifestRead {
    if (S_ISDIR(st.st_mode)) return impl::read_folder_manifest(path);
    // O_NONBLOCK so that a named pipe cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tavro::support::err(package_error(PackageErrorKind::Io, errno));
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return tavro::support::err(package_error(PackageErrorKind::Invalid));
    }
    return impl::read_zip_manifest(fd, path);
  }();
  if (!read) return tavro::support::err(read.error());

  auto head = check_manifest(read.value().bytes);
  read.value().bytes = {};
  if (!head) return tavro::support::err(package_error(PackageErrorKind::Invalid));
  if (head.value().format_version != 1)
    return tavro::support::err(
        PackageError{PackageErrorKind::UnsupportedFormatVersion, head.value().format_version, 0});
  if (!impl::is_hyphenated_uuid(head.value().meeting_uuid))
    return tavro::support::err(package_error(PackageErrorKind::Invalid));
  MeetingPackage package;
  package.meeting_id = std::move(head.value().meeting_uuid);
  for (char& c : package.meeting_id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  package.title = std::move(head.value().title);
  package.source = std::move(read.value().source);
  return package;
}

}  // namespace qev::meeting_package
