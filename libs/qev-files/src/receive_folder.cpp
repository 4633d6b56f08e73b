#include "qev/files/receive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qev::files {

namespace ts = tavro::support;
namespace fs = std::filesystem;

namespace {

FilesError refused(const fs::path& folder, std::string_view why) {
  return FilesError{FilesErrorKind::Io,
                    IoError{ts::IoErrorKind::PermissionDenied, EACCES,
                            "the receive folder " + folder.string() + " " + std::string(why)},
                    {}};
}

bool open_to_others(const struct stat& st) {
  return (st.st_mode & 022) != 0;
}

}  // namespace

ts::Result<void, FilesError> prepare_receive_folder(const fs::path& folder) {
  ts::UniqueFd dir(::open(folder.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0)
    return ts::err(FilesError::from_errno(errno, "open the receive folder"));
  const uid_t me = ::geteuid();
  fs::path reached = folder.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    // Another user may have put something under this name where others may
    // write; without the sticky bit they could also rename our folders away.
    const bool exposed = open_to_others(st);
    if (exposed && (st.st_mode & S_ISVTX) == 0)
      return ts::err(refused(reached, "may be written by other users"));
    reached /= part;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (exposed ? O_NOFOLLOW : 0);
    int next = ::openat(dir.get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
        return ts::err(FilesError::from_errno(errno, "create the receive folder"));
      next = ::openat(dir.get(), part.c_str(), flags);
    }
    if (next < 0) {
      if (exposed && (errno == ELOOP || errno == ENOTDIR))
        return ts::err(refused(reached, "is a link or not a folder"));
      return ts::err(FilesError::from_errno(errno, "open the receive folder"));
    }
    dir.reset(next);
    if (::fstat(dir.get(), &st) != 0)
      return ts::err(FilesError::from_errno(errno, "open the receive folder"));
    if (exposed && st.st_uid != me && st.st_uid != 0)
      return ts::err(refused(reached, "belongs to another user"));
  }
  if (st.st_uid != me) return ts::err(refused(folder, "belongs to another user"));
  if (open_to_others(st)) return ts::err(refused(folder, "may be written by other users"));
  return ts::Ok{};
}

}  // namespace qev::files
