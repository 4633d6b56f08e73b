// Files into a hand-off package without ever replacing one: each is copied
// into a temporary beside its place, synced and hard-linked to its name (a
// link never replaces), and its folder synced; what already stands there is
// compared instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "qev/app/recording/handoff_job.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::err;

namespace {

// Owns one descriptor and closes it when the scope ends, on early returns too. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Lets the caller see a failed close, which the destructor ignores. fd_ is cleared first, so the
  // destructor does not close the number again.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the rest is offered again until none is left. EINTR
// is retried; zero or another error gives false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, char* data, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Fills `size` bytes unless the file ends first; the count read, -1 on failure.
ssize_t read_full(int fd, char* data, std::size_t size) {
  // Short reads are joined up because files_identical compares block by block: equal files whose
  // reads broke at different places would otherwise look different.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read_some(fd, data + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Syncing a file keeps its bytes, but not the directory entry that leads to them; that takes an
// fsync on the folder.
bool sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && ::fsync(fd.get()) == 0;
}

// Writes `fill` into a new temporary in `folder`, syncs it and links it to
// `name`; false with errno EEXIST when `name` exists.
template <class Fill>
bool link_new_file(const fs::path& folder, const fs::path& target, Fill fill) {
  const fs::path temporary = folder / temporary_name(engine_bridge::kPackageTemporary);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  // The bytes must be on disk before the name appears, or a crash could leave a named but
  // incomplete file that a later run would report as a conflict.
  bool ok = fill(fd.get()) && ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  // Stays 0 unless link itself fails, so callers never mistake a failed write, sync or close for
  // EEXIST. It is saved here because unlink may change errno.
  int link_error = 0;
  if (ok && ::link(temporary.c_str(), target.c_str()) != 0) {
    link_error = errno;
    ok = false;
  }
  ::unlink(temporary.c_str());
  if (ok) ok = sync_folder(folder);
  if (!ok) errno = link_error;
  return ok;
}

// Turns an occupied name into success when it holds the same bytes as the source, so a repeated
// placement succeeds. Other bytes, a link or a folder there are a Conflict.
Placed compare_existing(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return err(Placement::Io);
  if (!S_ISREG(st.st_mode)) return err(Placement::Conflict);
  const auto same = files_identical(source, target);
  if (!same) return err(Placement::Io);
  if (!*same) return err(Placement::Conflict);
  return {};
}

}  // namespace

HandoffError placement_error(Placement p) {
  switch (p) {
    case Placement::Invalid:
    case Placement::BadSource:
      return HandoffError::Invalid;
    case Placement::Conflict:
      return HandoffError::Conflict;
    case Placement::Io:
      return HandoffError::Disk;
  }
  return HandoffError::Disk;
}

Placed ensure_package_dir(const fs::path& parent, std::string_view name) {
  const fs::path path = parent / name;
  if (::mkdir(path.c_str(), 0700) == 0) return sync_folder(parent) ? Placed{} : err(Placement::Io);
  if (errno != EEXIST) return err(Placement::Io);
  struct stat st {};
  // A symbolic link to a folder is refused as well, since lstat looks at the link itself.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(Placement::Io);
  return {};
}

std::optional<bool> files_identical(const fs::path& a, const fs::path& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.ok() || !fb.ok()) return std::nullopt;
  char ba[8192], bb[8192];
  while (true) {
    const ssize_t na = read_full(fa.get(), ba, sizeof ba);
    const ssize_t nb = read_full(fb.get(), bb, sizeof bb);
    if (na < 0 || nb < 0) return std::nullopt;
    // Two equal files of 10000 bytes take three rounds, 8192, 1808 and 0 bytes, and the last gives
    // true. Unequal counts end the test before memcmp is reached.
    if (na != nb || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0) return false;
    if (na == 0) return true;
  }
}

Placed place_package_file(const fs::path& source, std::uint64_t expected_size,
                          const fs::path& package, std::string_view relative) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != expected_size)
    return err(Placement::Invalid);
  fs::path folder = package;
  std::string_view rest = relative;
  while (true) {
    const auto slash = rest.find('/');
    // For "a/b/c.txt" the rounds make a and a/b, and c.txt stays in rest as the file name. A
    // leading, doubled or trailing slash gives an empty part and is refused; folders made in
    // earlier rounds stay.
    const auto part = rest.substr(0, slash);
    // Checked manifests name no such parts; a path never leaves the package.
    if (part.empty() || part == "." || part == "..") return err(Placement::Invalid);
    if (slash == std::string_view::npos) break;
    if (auto made = ensure_package_dir(folder, part); !made) return made;
    folder /= part;
    rest.remove_prefix(slash + 1);
  }
  const fs::path target = folder / rest;
  if (::lstat(target.c_str(), &st) == 0) return compare_existing(source, target);
  if (errno != ENOENT) return err(Placement::Io);
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return err(Placement::Io);
  const bool linked = link_new_file(folder, target, [&](int out) {
    std::vector<char> buffer(1 << 16);
    while (true) {
      const ssize_t n = read_some(in.get(), buffer.data(), buffer.size());
      if (n < 0) return false;
      if (n == 0) return true;
      if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
  });
  if (linked) return {};
  // The name was taken after the lstat above. The comparison now decides as if the file had been
  // there from the start.
  if (errno == EEXIST) return compare_existing(source, target);
  return err(Placement::Io);
}

Placed write_package_manifest(const fs::path& package, std::string_view bytes) {
  const fs::path target = package / kPackageManifestName;
  if (link_new_file(package, target,
                    [&](int out) { return write_all(out, bytes.data(), bytes.size()); }))
    return {};
  if (errno != EEXIST) return err(Placement::Io);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return err(Placement::Io);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kManifestBytesLimit)
    return err(Placement::Conflict);
  Fd in(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return err(Placement::Io);
  // One byte more than the limit, so a file that grew since the lstat shows itself by a count
  // above the limit.
  std::string existing(kManifestBytesLimit + 1, '\0');
  const ssize_t n = read_full(in.get(), existing.data(), existing.size());
  if (n < 0) return err(Placement::Io);
  if (static_cast<std::uint64_t>(n) > kManifestBytesLimit) return err(Placement::Conflict);
  existing.resize(static_cast<std::size_t>(n));
  // Manifests are compared as JSON values, so other spacing passes where place_package_file would
  // want equal bytes. Parsing throws nothing and marks bad text as discarded: Conflict for the
  // file on disk, Invalid for the new bytes.
  const auto old_value = nlohmann::json::parse(existing, nullptr, false);
  if (old_value.is_discarded()) return err(Placement::Conflict);
  const auto new_value = nlohmann::json::parse(bytes, nullptr, false);
  if (new_value.is_discarded()) return err(Placement::Invalid);
  // Objects compare by their members, whatever their order.
  if (old_value != new_value) return err(Placement::Conflict);
  return {};
}

}  // namespace qev::app::recording
