#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::graph::impl {
namespace fs = std::filesystem;
using support::err;
using support::IoError;
using support::Ok;

support::Result<void, IoError> create_private_dirs(const fs::path& folder) {
  if (folder.empty()) return Ok{};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return err(IoError::from_errno(EEXIST, "create folder " + folder.string()));
  }
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto made = create_private_dirs(parent);
    if (!made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int e = errno;
    // Someone else made it meanwhile: fine when it is a folder now.
    if (e == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
    return err(IoError::from_errno(e, "create folder " + folder.string()));
  }
  return Ok{};
}

support::Result<void, IoError> write_small_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(IoError::from_errno(errno, "open " + path.string()));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(IoError::from_errno(e, "write " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(IoError::from_errno(errno, "close " + path.string()));
  return Ok{};
}

support::Result<void, IoError> create_new_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(IoError::from_errno(errno, "create " + path.string()));
  ::close(fd);
  return Ok{};
}

}  // namespace tavro::graph::impl
