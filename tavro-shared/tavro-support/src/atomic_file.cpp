#include "tavro/support/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tavro/support/text.hpp"

namespace tavro::support {
namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<int> g_fail_next_flush{0};
std::atomic<void (*)()> g_before_rename{nullptr};

std::uint32_t sub_second_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno, "write"));
    }
    if (n == 0) return err(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

Result<void, IoError> flush(int fd) {
  int e = g_fail_next_flush.exchange(0);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e == 0) return Ok{};
  const IoErrorKind kind = kind_from_errno(e);
  // Some files cannot be synced (EINVAL, EROFS for special files); that is not
  // a failure of the write.
  if (kind == IoErrorKind::InvalidInput || kind == IoErrorKind::Unsupported || e == EROFS)
    return Ok{};
  return err(IoError::from_errno(e, "flush"));
}

fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A replaced file keeps its permissions (a 0600 file must not become readable).
void keep_mode(const TempFile& tmp, const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(tmp.fd, st.st_mode & 07777);
}

// A new temporary file beside `target`, with the target's permissions.
Result<TempFile, IoError> temp_for(const fs::path& target) {
  auto opened = open_temp_file(folder_of(target), target);
  if (!opened) return err(std::move(opened).error());
  TempFile tmp = std::move(opened).value();
  keep_mode(tmp, target);
  return tmp;
}

// Flushes and closes the temporary file after `written`; the test hook runs
// only when the content is on disk.
Result<void, IoError> seal(TempFile& tmp, Result<void, IoError> written) {
  if (written.ok()) written = flush(tmp.fd);
  if (::close(tmp.fd) != 0 && written.ok()) written = err(IoError::from_errno(errno, "close"));
  tmp.fd = -1;
  if (auto* hook = g_before_rename.load(); hook != nullptr && written.ok()) hook();
  return written;
}

// Makes a rename in the target's folder durable; a folder that cannot be
// synced is no failure.
void sync_folder(const fs::path& target) {
  const int dfd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Steps after the content is in the temporary file: flush, close, rename;
// any failure removes the temporary file and leaves the target alone.
Result<void, IoError> finish(TempFile& tmp, const fs::path& target, Result<void, IoError> written) {
  written = seal(tmp, std::move(written));
  if (written.ok() && ::rename(tmp.path.c_str(), target.c_str()) != 0) {
    written = err(IoError::from_errno(errno, "rename"));
  }
  if (!written.ok()) {
    ::unlink(tmp.path.c_str());
    return written;
  }
  sync_folder(target);
  return Ok{};
}
}  // namespace

std::string_view text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return "other error";
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::IsADirectory:
      return "is a directory";
    case IoErrorKind::StorageFull:
      return "no storage space";
    case IoErrorKind::NotRegularFile:
      return "not a regular file";
    case IoErrorKind::FileTooLarge:
      return "file too large";
    case IoErrorKind::ChangedOutside:
      return "changed by another program";
  }
  return "other error";
}

IoErrorKind kind_from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;  // a path through a file does not exist either
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOTSUP:
      return IoErrorKind::Unsupported;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int e, std::string_view what) {
  return IoError{kind_from_errno(e), e, std::string(what) + ": " + std::strerror(e)};
}

IoError IoError::from_error_code(const std::error_code& ec, std::string_view what) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value(), what);
  }
  return IoError{IoErrorKind::Other, 0, std::string(what) + ": " + ec.message()};
}

std::string IoError::text() const {
  return message.empty() ? std::string(support::text(kind)) : message;
}

std::string temp_file_name(const fs::path& target, std::uint32_t pid, std::uint64_t counter,
                           std::uint32_t sub_second_nanos) {
  std::string base;
  const fs::path name = target.filename();
  const std::string raw = name.string();
  if (raw.empty() || raw == "." || raw == "..") {
    base = "file";
  } else {
    const std::string valid = to_valid_utf8(raw);
    // 64 code points, but never so many bytes that the whole name passes the
    // file system's 255-byte limit (the rest of the name takes at most 53).
    constexpr std::size_t kMaxBaseBytes = 255 - 53;
    std::size_t pos = 0, count = 0;
    while (pos < valid.size() && count < 64) {
      std::size_t next = pos;
      next_code_point(valid, next);
      if (next > kMaxBaseBytes) break;
      pos = next;
      ++count;
    }
    base = valid.substr(0, pos);
  }
  return "." + base + "." + std::to_string(pid) + "-" + std::to_string(counter) + "-" +
         std::to_string(sub_second_nanos) + ".tmp";
}

Result<TempFile, IoError> open_temp_file(const fs::path& folder, const fs::path& target) {
  IoError last{IoErrorKind::AlreadyExists, EEXIST, "temporary file name taken"};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint32_t nanos = sub_second_nanos_now();
    const std::uint64_t counter = g_temp_counter.fetch_add(1);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    fs::path path = folder / temp_file_name(target, pid, counter, nanos);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    last = IoError::from_errno(errno, "create temporary file");
    if (last.kind != IoErrorKind::AlreadyExists) return err(std::move(last));
  }
  return err(std::move(last));
}

Result<void, IoError> write_file_atomic(const fs::path& target,
                                        std::span<const std::uint8_t> bytes) {
  auto opened = temp_for(target);
  if (!opened) return err(std::move(opened).error());
  TempFile tmp = std::move(opened).value();
  return finish(tmp, target, write_all(tmp.fd, bytes.data(), bytes.size()));
}

Result<void, IoError> write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()));
}

Result<void, IoError> copy_file_atomic(const fs::path& target, const fs::path& source) {
  auto opened = temp_for(target);
  if (!opened) return err(std::move(opened).error());
  TempFile tmp = std::move(opened).value();
  const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    IoError e = IoError::from_errno(errno, "open source");
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return err(std::move(e));
  }
  Result<void, IoError> copied = Ok{};
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = err(IoError::from_errno(errno, "read source"));
      break;
    }
    if (n == 0) break;
    copied = write_all(tmp.fd, buf, static_cast<std::size_t>(n));
    if (!copied) break;
  }
  ::close(src);
  return finish(tmp, target, std::move(copied));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Opens for reading the file that `path_fd` (an O_PATH descriptor of a
// regular file) names: through its /proc entry, which reaches that file and
// no other; without /proc by its name again, taken only when it is still the
// same file.
UniqueFd reopen_for_reading(int path_fd, int dir, const fs::path& name,
                            const struct stat& checked) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const std::string entry = "/proc/self/fd/" + std::to_string(path_fd);
  UniqueFd fd(::open(entry.c_str(), kFlags));
  if (fd.get() >= 0 || errno != ENOENT) return fd;
  fd.reset(::openat(dir, name.c_str(), kFlags | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() >= 0 &&
      (::fstat(fd.get(), &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

}  // namespace

Result<OpenedFile, IoError> open_regular_file(int dir, const fs::path& name, std::uint64_t limit) {
  // Looked at before it is opened: a FIFO or a device is never opened, so
  // neither waits for a writer nor acts on its open (as root, too).
  UniqueFd path(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (path.get() < 0) return err(IoError::from_errno(errno, "open"));
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return err(IoError::from_errno(errno, "stat"));
  if (S_ISLNK(st.st_mode)) return err(IoError{IoErrorKind::NotRegularFile, ELOOP, "open: a link"});
  if (!S_ISREG(st.st_mode))
    return err(IoError{IoErrorKind::NotRegularFile, 0, "not a regular file"});
  UniqueFd fd = reopen_for_reading(path.get(), dir, name, st);
  if (fd.get() < 0) return err(IoError::from_errno(errno, "open"));
  if (::fstat(fd.get(), &st) != 0) return err(IoError::from_errno(errno, "stat"));
  OpenedFile file(std::move(fd), st);
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return err(
        IoError{IoErrorKind::FileTooLarge, 0, "larger than " + std::to_string(limit) + " bytes"});
  return file;
}

Result<std::string, IoError> read_opened_file(const OpenedFile& file, std::uint64_t limit) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file.status().st_size, limit)));
  char buf[65536];
  for (;;) {
    const std::uint64_t room = limit + 1 - out.size();
    const ssize_t n =
        ::read(file.fd(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno, "read"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit)
      return err(
          IoError{IoErrorKind::FileTooLarge, 0, "larger than " + std::to_string(limit) + " bytes"});
  }
  return out;
}

Result<std::string, IoError> read_file(const fs::path& path, std::uint64_t limit) {
  auto file = open_regular_file(AT_FDCWD, path, limit);
  if (!file) return err(std::move(file).error());
  return read_opened_file(*file, limit);
}

Result<void, IoError> replace_file_if_unchanged(const fs::path& target, std::string_view bytes,
                                                const std::optional<std::string>& expected) {
  auto opened = temp_for(target);
  if (!opened) return err(std::move(opened).error());
  TempFile tmp = std::move(opened).value();
  Result<void, IoError> written = seal(
      tmp, write_all(tmp.fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const IoError changed{IoErrorKind::ChangedOutside, 0, "the file changed before it was replaced"};
  if (written.ok() && !expected) {
    // Only a target that is still missing may be created.
    if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EINVAL) {
        // No such rename on this file system (NFS, some FUSE): a hard link
        // also fails when the name exists, in one step; the temporary goes below.
        if (::link(tmp.path.c_str(), target.c_str()) != 0)
          written = err(errno == EEXIST ? changed : IoError::from_errno(errno, "link"));
      } else {
        written = err(errno == EEXIST ? changed : IoError::from_errno(errno, "rename"));
      }
    }
  } else if (written.ok()) {
    if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT)
        written = err(changed);
      else if (errno != EINVAL || ::rename(tmp.path.c_str(), target.c_str()) != 0)
        written =
            err(IoError::from_errno(errno, "rename"));  // EINVAL: no exchange on this file system
    } else {
      // tmp.path now names the file that was displaced: it must be the one compared.
      auto displaced = read_file(tmp.path, expected->size());
      if (!displaced || *displaced != *expected) {
        // The other program's file goes back in place; ours is dropped.
        if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
          ::rename(tmp.path.c_str(), target.c_str());
        written = err(changed);
      }
    }
  }
  ::unlink(tmp.path.c_str());
  if (!written.ok()) return written;
  sync_folder(target);
  return Ok{};
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writing process of a ".<name>.<pid>-<n>-<nanos>.tmp" name; nullopt when
// the name is not one of ours. 0 for the pid-less ".tmpXXXXXX" form.
std::optional<long> temp_file_owner(std::string_view name) {
  if (name.size() == 10 && name.starts_with(".tmp") &&
      std::all_of(name.begin() + 4, name.end(),
                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
    return 0;
  if (!name.starts_with(".") || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - 4);
  const std::size_t dot = rest.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(dot + 1);
  const std::size_t a = rest.find('-');
  const std::size_t b = a == std::string_view::npos ? a : rest.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, a), counter = rest.substr(a + 1, b - a - 1),
                         nanos = rest.substr(b + 1);
  if (!all_digits(pid) || !all_digits(counter) || !all_digits(nanos) || pid.size() > 9)
    return std::nullopt;
  return std::stol(std::string(pid));
}

}  // namespace

std::string temp_name(const TempNamePattern& pattern, std::string_view tail) {
  return std::string(pattern.prefix) + std::to_string(::getpid()) + pattern.separator +
         std::string(tail) + std::string(pattern.ending);
}

std::optional<long> temp_name_writer(const TempNamePattern& pattern, std::string_view name) {
  // At least one digit and the separator between prefix and tail.
  if (name.size() < pattern.prefix.size() + 2 + pattern.tail + pattern.ending.size() ||
      !name.starts_with(pattern.prefix) || !name.ends_with(pattern.ending))
    return std::nullopt;
  name.remove_prefix(pattern.prefix.size());
  name.remove_suffix(pattern.ending.size());
  const std::string_view tail = name.substr(name.size() - pattern.tail);
  name.remove_suffix(pattern.tail);
  if (!std::all_of(tail.begin(), tail.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }) ||
      !name.ends_with(pattern.separator))
    return std::nullopt;
  name.remove_suffix(1);
  // Never 0, which would read as a name without a writer.
  if (!all_digits(name) || name.size() > 9 || name.front() == '0') return std::nullopt;
  return std::stol(std::string(name));
}

namespace {

// Sweeps the folder open at `dfd` (taken over) and, `depth` levels down, the
// folders below it.
template <class Owner>
std::size_t sweep_folder(int dfd, const Owner& owner_of, int depth) {
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const auto owner = owner_of(name);
    if (!owner) {
      if (depth > 0 && ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        const int below =
            ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (below >= 0) removed += sweep_folder(below, owner_of, depth - 1);
      }
      continue;
    }
    // A writer that still runs may be at work on it.
    if (*owner > 0 &&
        (*owner == ::getpid() || ::kill(static_cast<pid_t>(*owner), 0) == 0 || errno == EPERM))
      continue;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// Listed through the descriptor, so a folder that is a link is never entered.
template <class Owner>
std::size_t sweep_path(const fs::path& folder, const Owner& owner_of, int depth) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  return dfd < 0 ? 0 : sweep_folder(dfd, owner_of, depth);
}

}  // namespace

std::size_t sweep_temp_files(const fs::path& folder) {
  return sweep_path(folder, temp_file_owner, 0);
}

std::size_t sweep_temp_files(const fs::path& folder, std::span<const TempNamePattern> patterns,
                             int depth) {
  return sweep_path(
      folder,
      [patterns](std::string_view name) -> std::optional<long> {
        for (const auto& pattern : patterns)
          if (auto writer = temp_name_writer(pattern, name)) return writer;
        return std::nullopt;
      },
      depth);
}

namespace testing {
void fail_next_flush(int e) {
  g_fail_next_flush.store(e);
}
void set_before_rename_hook(void (*hook)()) {
  g_before_rename.store(hook);
}
}  // namespace testing

}  // namespace tavro::support
