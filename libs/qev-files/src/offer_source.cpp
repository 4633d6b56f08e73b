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

TempArchive::~TempArchive() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    QEV_DEBUG("qev_files::archive")
        .text("kind", IoError::from_errno(err, "remove").text())
        .msg("qev-files: a temporary archive could not be removed");
  }
}

ts::Result<OfferSource, FilesError> OfferSource::prepare(const std::filesystem::path& path,
                                                         const std::filesystem::path& temp_dir,
                                                         const ArchiveLimits& limits) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return ts::err(FilesError::from_errno(errno, "inspect the picked path"));
  if (S_ISLNK(st.st_mode)) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));
  if (!S_ISDIR(st.st_mode)) {
    std::string name = name_text(path);
    if (name.empty()) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));
    return OfferSource{SourceKind::PlainFile, path, name, static_cast<std::uint64_t>(st.st_size),
                       nullptr};
  }

  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(path, ec);
  if (ec)
    return ts::err(
        FilesError{FilesErrorKind::Io, IoError::from_error_code(ec, "resolve the folder"), {}});
  std::string name = name_text(folder);
  if (name.empty()) return ts::err(FilesError::of(FilesErrorKind::NotOfferable));

  std::filesystem::path archive =
      temp_dir / ("qev-transfer-" + proto::Uuid::random_v4().to_string() + ".zip");
  impl::ArchiveSink sink;
  sink.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) return ts::err(FilesError::from_errno(errno, "create the archive"));
  auto guard = std::make_shared<TempArchive>(archive);  // deletes it unless handed out
  sink.max = limits.max_archive_bytes;

  std::uint64_t skipped = 0;
  auto packed = [&]() -> ts::Result<void, FilesError> {
    impl::make_room_for_descriptors(limits.max_entries);
    impl::ArchiveWalk walk;
    walk.limits = limits;
    walk.parent = folder.parent_path();
    if (auto r = walk.open(sink); !r) return r;
    int root = impl::open_folder(folder);
    if (root < 0) return ts::err(FilesError::from_errno(-root, "open the folder"));
    auto walked = walk.add_dir(root, name + "/", 0);
    ::close(root);
    if (!walked) return walked;
    skipped = walk.skipped;
    return walk.close(sink);
  }();
  ::close(sink.fd);
  if (!packed) return ts::err(packed.error());
  struct stat as {};
  if (::stat(archive.c_str(), &as) != 0)
    return ts::err(FilesError::from_errno(errno, "inspect the archive"));
  OfferSource source{SourceKind::FolderArchive, archive, name + ".zip",
                     static_cast<std::uint64_t>(as.st_size), std::move(guard)};
  source.skipped = skipped;
  return source;
}

ts::Result<crypto::Digest, FilesError> OfferSource::digest() const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ts::err(FilesError::from_errno(errno, "open the offered file"));
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return ts::err(FilesError::from_errno(err, "read the offered file"));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) {
      ::close(fd);
      return ts::err(FilesError::of(FilesErrorKind::SourceChanged));
    }
    hasher.update({buf.data(), static_cast<std::size_t>(n)});
  }
  ::close(fd);
  return hasher.finish();
}

}  // namespace qev::files
