/*
 * Keeps a downloaded package in a temporary file that has no name and is reached only through its
 * descriptor. Bytes are appended as they arrive, and readers later get them as one read-only
 * mapping. The object owns the descriptor and the file's space is freed when it is closed, so
 * moves hand it over and leave -1 behind.
 */
#include "qev/updater/package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qev::updater {

using tavro::support::err;
using tavro::support::Ok;

namespace {

UpdaterError io_error(int code) { return UpdaterError::wrap(UpdaterErrorKind::Io, std::strerror(code)); }

}  // namespace

tavro::support::Result<DownloadedPackage, UpdaterError> DownloadedPackage::create(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
  if (ec) return err(UpdaterError::wrap(UpdaterErrorKind::Io, ec.message()));
  // An unnamed file where the file system has them; otherwise a unique name
  // removed at once. Either way only this process can reach the bytes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "qev-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return err(io_error(errno));
    ::unlink(name.c_str());
  }
  // The mode given at creation is narrowed by the umask; this sets it to exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // Saved because the close may change errno.
    const int e = errno;
    ::close(fd);
    return err(io_error(e));
  }
  return DownloadedPackage(fd);
}

// The source is left with -1 and size 0, so its destructor closes nothing.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (fd_ >= 0) ::close(fd_);
}

tavro::support::Result<void, UpdaterError> DownloadedPackage::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error(errno));
    }
    // A write may take only part: if 6 of 10 bytes go out, 4 remain and size_ grows by 6. After an
    // error size_ still counts what was written.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return Ok{};
}

tavro::support::Result<void, UpdaterError> DownloadedPackage::with_bytes(
    const std::function<tavro::support::Result<void, UpdaterError>(std::span<const std::uint8_t>)>& use) const {
  // mmap refuses a length of zero, so an empty package hands over an empty span directly.
  if (size_ == 0) return use({});
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) return err(io_error(errno));
  // The span is valid only during this call; `use` must copy what it wants to keep, as read_all
  // does.
  auto out = use(std::span(static_cast<const std::uint8_t*>(p), size_));
  ::munmap(p, size_);
  return out;
}

tavro::support::Result<std::vector<std::uint8_t>, UpdaterError> DownloadedPackage::read_all() const {
  std::vector<std::uint8_t> out;
  auto copied = with_bytes([&](std::span<const std::uint8_t> bytes) -> tavro::support::Result<void, UpdaterError> {
    out.assign(bytes.begin(), bytes.end());
    return Ok{};
  });
  if (!copied) return err(std::move(copied).error());
  return out;
}

}  // namespace qev::updater
