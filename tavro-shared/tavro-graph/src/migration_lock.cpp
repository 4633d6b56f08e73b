/*
 * Provides an exclusive lock between processes, held on a file through fcntl's open file
 * description locks, so the lock goes with the descriptor and not with the process.
 * FileLock::try_acquire makes one attempt that ends in a lock, Busy or an I/O error, and
 * MigrationLock::acquire repeats it until a deadline.
 */
#include "tavro/graph/migration_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "fs.hpp"

namespace tavro::graph {
namespace fs = std::filesystem;
using support::err;
using support::IoError;

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Does nothing when fd_ is -1, the mark of a moved-from or released lock. The file itself stays on
// disk.
void FileLock::release() {
  if (fd_ < 0) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  ::close(fd_);
  fd_ = -1;
}

FileLock::TryResult FileLock::try_acquire(const fs::path& path) {
  // The result can be ignored because a directory that is still missing makes the open below fail.
  if (path.has_parent_path()) (void)impl::create_private_dirs(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::from_errno(errno, "open lock file " + path.string());
  // Whole file: offset 0, length 0 means up to any size.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return Busy{};
    return IoError::from_errno(e, "lock " + path.string());
  }
  // The name must still lead to the file we locked: one removed (or replaced)
  // between our open and our lock would let a second holder in beside us.
  struct stat by_fd {};
  struct stat by_name {};
  // A name that has vanished also counts as Busy, so the next attempt opens or creates the file
  // afresh.
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0 ||
      by_fd.st_ino != by_name.st_ino || by_fd.st_dev != by_name.st_dev) {
    ::close(fd);
    return Busy{};
  }
  return FileLock(fd);
}

// I/O errors are retried like Busy. The deadline is checked after an attempt, so a zero wait still
// tries once.
GraphResult<FileLock> MigrationLock::acquire(std::chrono::nanoseconds wait) const {
  if (!writer)
    return err(GraphError::store_unavailable("MigrationLock: no writer lock configured"));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<IoError> last_error;
  for (;;) {
    auto tried = FileLock::try_acquire(*writer);
    if (auto* lock = std::get_if<FileLock>(&tried)) return std::move(*lock);
    // Kept across later Busy results, so a timeout after an I/O error reports that error.
    if (auto* e = std::get_if<IoError>(&tried)) last_error = std::move(*e);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (last_error) return err(GraphError::io_error(std::move(*last_error)));
      return err(GraphError::lock_timeout(writer->filename().string()));
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

}  // namespace tavro::graph
