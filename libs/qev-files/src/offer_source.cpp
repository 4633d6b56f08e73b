/*
 * Prepares a picked path for sending and computes the digest of what will be sent. A regular file
 * is offered through the descriptor it was opened with, while a folder is first packed into a
 * temporary zip archive whose size is then read back. The resulting OfferSource shares ownership
 * of the open descriptor and, for a folder, of the guard that deletes the archive. The digest is
 * read through that same descriptor, so renaming or replacing the path afterwards does not change
 * which file is hashed.
 */
#include "qev/files/offer_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "archive_walk.hpp"
#include "qev/log/log.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace qev::files {

namespace ts = tavro::support;

namespace {

constexpr std::size_t kChunk = 65536;

std::string name_text(const std::filesystem::path& p) {
  return ts::to_valid_utf8(p.filename().string());
}

}  // namespace

// Packs a UTC time into the two 16-bit DOS fields. The year has 7 bits counted from 1980, hence
// the upper bound 2107, and seconds are stored in steps of two: 13:45:31 becomes 13<<11 | 45<<5 |
// 15 = 28079. Times that do not fit give a default DosTime.
DosTime dos_time_of(std::int64_t unix_seconds) {
  DosTime out;
  if (unix_seconds < 0) return out;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return out;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return out;
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return out;
}

// A file that is already gone is fine; other failures are just logged, since a destructor has no
// caller to report to.
TempArchive::~TempArchive() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    QEV_DEBUG("qev_files::archive")
        .text("kind", IoError::from_errno(err, "remove").text())
        .msg("qev-files: a temporary archive could not be removed");
  }
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks from "/" one component at a time, so that O_NOFOLLOW applies to each of them; a single
// open would check just the last one and follow links in the folders above it.
ts::Result<std::shared_ptr<OpenedFile>, FilesError> open_without_links(
    const std::filesystem::path& path) {
  if (!path.is_absolute()) return ts::err(FilesError::from_errno(EINVAL, "open the picked path"));
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty()) parts.push_back(part);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    const bool last = i + 1 == parts.size();
    // O_DIRECTORY rejects a middle component that is no folder. O_NONBLOCK on the last one keeps
    // the open from hanging on a FIFO without a writer.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    const int next = ::openat(fd, parts[i].c_str(), flags);
    // Saved because closing the parent descriptor may overwrite the errno that the error after the
    // loop is built from.
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  if (fd < 0) return ts::err(FilesError::from_errno(errno, "open the picked path"));
  return std::make_shared<OpenedFile>(fd);
}

ts::Result<OfferSource, FilesError> OfferSource::prepare(const std::filesystem::path& path,
                                                         const std::filesystem::path& temp_dir,
                                                         const ArchiveLimits& limits) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // With O_NOFOLLOW, ELOOP is what a link as the last component gives, so a picked link is
  // reported as not offerable and not as an I/O error.
  if (fd < 0 && errno == ELOOP) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));
  if (fd < 0) return ts::err(FilesError::from_errno(errno, "inspect the picked path"));
  auto opened = std::make_shared<const OpenedFile>(fd);
  // The type is taken from the open descriptor, not from the path, which could name something else
  // by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return ts::err(FilesError::from_errno(errno, "inspect the picked path"));
  if (!S_ISDIR(st.st_mode)) return prepare_opened(std::move(opened), path, temp_dir, limits);
  // The folder's own name and its entries' paths are those of its resolved path.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(path, ec);
  if (ec)
    return ts::err(
        FilesError{FilesErrorKind::Io, IoError::from_error_code(ec, "resolve the folder"), {}});
  return prepare_opened(std::move(opened), folder, temp_dir, limits);
}

// Takes an already open descriptor and decides by its type. The path supplies the offered name
// and, for a folder, the parent given to the walk; a path without a file name, such as "/", is
// refused.
ts::Result<OfferSource, FilesError> OfferSource::prepare_opened(
    std::shared_ptr<const OpenedFile> opened, const std::filesystem::path& path,
    const std::filesystem::path& temp_dir, const ArchiveLimits& limits) {
  struct stat st {};
  if (!opened || ::fstat(opened->fd(), &st) != 0)
    return ts::err(FilesError::from_errno(opened ? errno : EBADF, "inspect the picked path"));
  std::string name = name_text(path);
  if (name.empty()) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));
  if (S_ISREG(st.st_mode)) {
    return OfferSource{
        SourceKind::PlainFile, path, name, static_cast<std::uint64_t>(st.st_size), nullptr, 0,
        std::move(opened)};
  }
  // A FIFO, socket or device has no size to offer.
  if (!S_ISDIR(st.st_mode)) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));

  std::filesystem::path archive =
      temp_dir / ("qev-transfer-" + proto::Uuid::random_v4().to_string() + ".zip");
  impl::ArchiveSink sink;
  // O_EXCL refuses a name that exists, and mode 0600 keeps the packed copy from other users.
  sink.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) return ts::err(FilesError::from_errno(errno, "create the archive"));
  // From here on each early return closes the descriptor and unlinks the archive through these two
  // owners.
  auto archive_file = std::make_shared<const OpenedFile>(sink.fd);
  auto guard = std::make_shared<TempArchive>(archive);  // deletes it unless handed out
  sink.max = limits.max_archive_bytes;

  std::uint64_t skipped = 0;
  auto packed = [&]() -> ts::Result<void, FilesError> {
    impl::make_room_for_descriptors(limits.max_entries);
    impl::ArchiveWalk walk;
    walk.limits = limits;
    walk.parent = path.parent_path();
    if (auto r = walk.open(sink); !r) return r;
    auto walked = walk.add_dir(opened->fd(), name + "/", 0);
    if (!walked) return walked;
    skipped = walk.skipped;
    return walk.close(sink);
  }();
  if (!packed) return ts::err(packed.error());
  // The size is read after walk.close has succeeded, as the offer must state the length of the
  // complete archive.
  struct stat as {};
  if (::fstat(sink.fd, &as) != 0)
    return ts::err(FilesError::from_errno(errno, "inspect the archive"));
  return OfferSource{SourceKind::FolderArchive,
                     archive,
                     name + ".zip",
                     static_cast<std::uint64_t>(as.st_size),
                     std::move(guard),
                     skipped,
                     std::move(archive_file)};
}

// Uses the held descriptor if there is one and opens the path otherwise. A file of 100000 bytes is
// read as 65536, 34464 and then 0 bytes, which ends the loop.
ts::Result<crypto::Digest, FilesError> OfferSource::digest() const {
  std::shared_ptr<const OpenedFile> own = file;
  if (!own) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ts::err(FilesError::from_errno(errno, "open the offered file"));
    own = std::make_shared<const OpenedFile>(fd);
  }
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    // pread takes its offset from total and leaves the shared file position alone, so the digest
    // starts at byte 0 whatever was read before.
    const ssize_t n = ::pread(own->fd(), buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ts::err(FilesError::from_errno(errno, "read the offered file"));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before hashing, so a file that grew past the offered size stops at the first chunk
    // beyond it.
    if (total > size) return ts::err(FilesError::of(FilesErrorKind::SourceChanged));
    hasher.update({buf.data(), static_cast<std::size_t>(n)});
  }
  return hasher.finish();
}

}  // namespace qev::files
