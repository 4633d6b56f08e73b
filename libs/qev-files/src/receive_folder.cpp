/*
 * Opens the folder for received files by walking down its path one component at a time, creating
 * missing ones. Lookups start from the descriptor of the directory just checked, so a rename
 * elsewhere on the path can't change which directory was judged. During the walk, st describes the
 * directory held in dir, which is the parent of the component about to be opened.
 */
#include "qev/files/receive_folder.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

// The user's own private group (named after the user, as most systems make
// one per user): writable by it is writable by the user alone.
bool own_private_group(gid_t gid) {
  if (gid != ::getegid()) return false;
  // The buffer is split in half because the name strings live in it: the user's name must survive
  // the group lookup. An entry too long for its half counts as not private.
  char buf[4096];
  struct passwd pw {};
  struct passwd* user = nullptr;
  struct group gr {};
  struct group* grp = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf / 2, &user) != 0 || user == nullptr) return false;
  if (::getgrgid_r(gid, &gr, buf + sizeof buf / 2, sizeof buf / 2, &grp) != 0 || grp == nullptr)
    return false;
  return std::string_view(user->pw_name) == grp->gr_name;
}

bool open_to_others(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid);
}

}  // namespace

ts::Result<ts::UniqueFd, FilesError> prepare_receive_folder(const fs::path& folder) {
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
    // A folder with mode 1777 may be passed through with care, one with 0777 ends the walk.
    if (exposed && (st.st_mode & S_ISVTX) == 0)
      return ts::err(refused(reached, "may be written by other users"));
    reached /= part;
    // O_DIRECTORY with O_NOFOLLOW makes a link fail instead of being opened itself.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (exposed ? O_NOFOLLOW : 0);
    int next = ::openat(dir.get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone created the name in between; the second openat uses the same flags,
      // so that entry is checked like an older one.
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
  // Root's folders are accepted on the way, but the last one must be the user's own.
  if (st.st_uid != me) return ts::err(refused(folder, "belongs to another user"));
  if (open_to_others(st)) return ts::err(refused(folder, "may be written by other users"));
  return dir;
}

}  // namespace qev::files
