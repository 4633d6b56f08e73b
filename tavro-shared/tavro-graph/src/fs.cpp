/*
 * Wraps the POSIX calls behind the store's folders and small files and turns errno values into
 * results. New files get mode 0600 and new folders 0700. write_small_file truncates in place, so a
 * reader can catch partial text; replace_private_file fills a temporary file and renames it over
 * the target instead.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph::impl {
namespace fs = std::filesystem;
using support::err;
using support::IoError;
using support::Ok;

support::Result<void, IoError> create_private_dirs(const fs::path& folder) {
  if (folder.empty()) return Ok{};
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. The mode of an existing folder is left
  // as it is.
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return err(IoError::from_errno(EEXIST, "create folder " + folder.string()));
  }
  const fs::path parent = folder.parent_path();
  // The recursion stops at an existing ancestor or an empty path, and the root is its own parent.
  // With only /a present, /a/b/c makes b, then c.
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
    // A write of zero bytes sets no errno, so EIO is reported instead of looping without progress.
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

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

support::Result<void, IoError> create_new_file(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, so only one of two racing callers succeeds.
  // back_up relies on the loser's error to recognise an existing copy.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(IoError::from_errno(errno, "create " + path.string()));
  ::close(fd);
  return Ok{};
}

}  // namespace tavro::graph::impl

namespace tavro::graph::impl {

support::Result<void, IoError> replace_private_file(const fs::path& target, std::string_view text) {
  // The temporary file must be in the target's folder, because rename cannot cross file systems.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto opened = support::open_temp_file(folder, target);
  if (!opened) return err(std::move(opened).error());
  support::TempFile tmp = std::move(opened).value();
  // errno is passed in as an argument, since the close and unlink here may overwrite it.
  auto fail = [&](int e, const char* what) {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return err(IoError::from_errno(e, std::string(what) + " " + tmp.path.string()));
  };
  if (::fchmod(tmp.fd, 0600) != 0) return fail(errno, "chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(tmp.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO, "write");
    done += static_cast<std::size_t>(n);
  }
  // EINVAL and EROFS mean that the file does not support syncing and are let through. Other errors
  // stop before the rename, while the target is still untouched.
  if (::fsync(tmp.fd) != 0 && errno != EINVAL && errno != EROFS) return fail(errno, "flush");
  const int fd = tmp.fd;
  // Cleared before the close, so that fail does not close the number again; another thread may
  // already have been given it.
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(errno, "close");
  int last = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::rename(tmp.path.c_str(), target.c_str()) == 0) return Ok{};
    last = errno;
  }
  ::unlink(tmp.path.c_str());
  return err(IoError::from_errno(last, "rename onto " + target.string()));
}

}  // namespace tavro::graph::impl

namespace tavro::graph::impl {

std::string uuid_v4_hex() {
  std::array<std::uint8_t, 16> bytes{};
  support::random_fill(bytes);
  // Sets the version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8, so digit 13 is 4
  // and digit 17 is one of 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::optional<std::string> read_small_text(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending, so the text never outgrows the limit; a file of exactly that size
    // passes. The negative case comes first because -1 cast to size_t would be huge.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!support::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tavro::graph::impl
