/*
 * Receives a file into a hidden staging file and gives it its final name only after size and
 * digest match. The bytes are hashed as they are written, so finishing needs no second read. A
 * PartFile owns both the descriptor and the file on disk: if it is destroyed or overwritten before
 * a successful finish, the staging file is removed. Finishing flushes, marks the file, reserves a
 * free name with an empty placeholder and renames the staging file over it.
 */
#include "qev/files/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qev/files/receive_folder.hpp"
#include "qev/log/log.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::files {

namespace ts = tavro::support;

namespace {
// Highest number tried for a name, and how often the search restarts after losing a name to
// another writer.
constexpr unsigned kMaxAttempts = 10000;
constexpr unsigned kSearchRounds = 16;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

XattrMarks::XattrMarks(std::string origin_url, std::string referrer_url)
    : origin_(std::move(origin_url)), referrer_(std::move(referrer_url)) {}

// Stops at the first failure, so the referrer is not tried when the origin could not be set. An
// empty referrer writes no attribute. lsetxattr acts on a link itself and not on its target.
ts::Result<void, IoError> XattrMarks::mark_downloaded(const std::filesystem::path& path) {
  auto set = [&](const char* name, const std::string& value) -> ts::Result<void, IoError> {
    if (lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return ts::Ok{};
    // Also on a file system without user attributes (vfat, some network
    // mounts): the file is there unmarked, and the user is told so.
    return ts::err(IoError::from_errno(errno, "mark a received file"));
  };
  if (auto r = set("user.xdg.origin.url", origin_); !r) return r;
  if (!referrer_.empty()) return set("user.xdg.referrer.url", referrer_);
  return ts::Ok{};
}

ts::Result<PartFile, FilesError> PartFile::create(const std::filesystem::path& receive_dir,
                                                  const Tid& tid, std::uint64_t size) {
  auto folder = prepare_receive_folder(receive_dir);
  if (!folder) return ts::err(folder.error());
  PartFile part;
  const std::string name = "." + proto::Uuid{tid}.to_string() + ".part";
  part.path_ = receive_dir / name;
  // A staging file of the same id is never reopened for appending.
  part.fd_ = ::openat(folder->get(), name.c_str(), kNewFileFlags, 0666);
  if (part.fd_ < 0) return ts::err(FilesError::from_errno(errno, "create the staging file"));
  part.size_ = size;
  // Set only once the file exists, since live_ is what allows drop to unlink the path.
  part.live_ = true;
  return part;
}

// The source must lose both the descriptor and live_, or its destructor would close the descriptor
// and delete the file that now belongs to the new object.
PartFile::PartFile(PartFile&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), size_(o.size_), written_(o.written_),
      hasher_(o.hasher_), finished_(o.finished_), live_(o.live_) {
  o.fd_ = -1;
  o.live_ = false;
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  // Assigning to itself must do nothing, because drop would delete the very file that is to be
  // kept. Otherwise the target's earlier staging file is removed first.
  if (this != &o) {
    drop();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    written_ = o.written_;
    hasher_ = o.hasher_;
    finished_ = o.finished_;
    live_ = o.live_;
    o.fd_ = -1;
    o.live_ = false;
  }
  return *this;
}

PartFile::~PartFile() { drop(); }

// Can be called again without effect, as fd_ and live_ are reset. After a successful finish the
// path is left alone, because the file has moved to its final name.
void PartFile::drop() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (live_ && !finished_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    QEV_DEBUG("qev_files::part")
        .text("kind", ts::IoError::from_errno(err, "remove").text())
        .msg("qev-files: a .part could not be removed");
  }
  live_ = false;
}

ts::Result<void, FilesError> PartFile::write(std::span<const std::uint8_t> data) {
  // With size_ 10 and written_ 8, a block of 3 fails as 3 > 2, before any byte is written. The
  // second test covers a written_ above size_, where the unsigned subtraction would wrap to a huge
  // number.
  if (data.size() > size_ - written_ || written_ > size_)
    return ts::err(FilesError::of(FilesErrorKind::Overflow));
  if (fd_ < 0) return ts::err(FilesError::from_errno(EPIPE, "write the staging file"));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
  // interrupted call is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ts::err(FilesError::from_errno(errno, "write the staging file"));
    if (n == 0) return ts::err(FilesError::from_errno(EIO, "write the staging file: no byte taken"));
    done += static_cast<std::size_t>(n);
  }
  // Hash and count advance only when the whole block has been written.
  hasher_.update(data);
  written_ += data.size();
  return ts::Ok{};
}

// Uses up the object, so it can be called once, on an rvalue. A failed mark does not fail the call
// but is handed back in mark_error.
ts::Result<FinishedFile, FilesError> PartFile::finish(const crypto::Digest& expected_sha256,
                                                      const SanitizedName& name,
                                                      FileMarks& marks) && {
  PartFile self = std::move(*this);  // dropped at return: removed unless finished
  crypto::Digest digest = self.hasher_.finish();
  if (self.written_ != self.size_)
    return ts::err(FilesError{FilesErrorKind::Mismatch, {}, MismatchOf::Size});
  if (!crypto::equal_constant_time(std::span<const std::uint8_t, 32>(digest),
                                   std::span<const std::uint8_t, 32>(expected_sha256)))
    return ts::err(FilesError{FilesErrorKind::Mismatch, {}, MismatchOf::Digest});

  int fd = self.fd_;
  // The descriptor is closed by hand below; leaving it in self would make drop close the same
  // number again.
  self.fd_ = -1;
  // Flushed before the rename, so the final name does not appear while the content may still be
  // unwritten.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return ts::err(FilesError::from_errno(err, "flush the staging file"));
  }
  ::close(fd);

  FinishedFile out;
  out.size = self.written_;
  // Done under the staging name, so the file already carries its marks when the final name
  // appears; a rename keeps extended attributes.
  if (auto mark = marks.mark_downloaded(self.path_); !mark) out.mark_error = mark.error();

  const std::filesystem::path folder = self.path_.parent_path();
  // Anything at a name, a dangling link or a folder included, takes it.
  auto taken = [&](unsigned n) {
    struct stat st {};
    return ::lstat((folder / numbered_name(name.name, n)).c_str(), &st) == 0;
  };
  // A name that another writer takes between the look and the creation sends
  // the search round again, a bounded number of times.
  for (unsigned round = 0; round < kSearchRounds; ++round) {
    const std::optional<unsigned> n = free_name_number(taken, kMaxAttempts);
    if (!n) break;
    std::filesystem::path candidate = folder / numbered_name(name.name, *n);
    // O_EXCL makes the creation itself the claim on the name. Renaming straight onto a name that
    // merely looked free could overwrite a file created in between.
    int placeholder = ::open(candidate.c_str(), kNewFileFlags, 0666);
    if (placeholder < 0) {
      int err = errno;
      struct stat st {};
      // The name was taken after the look, so search again. EACCES counts as taken only if
      // something is there; in a folder that cannot be written it is a real error.
      if (err == EEXIST || (err == EACCES && ::lstat(candidate.c_str(), &st) == 0)) continue;
      return ts::err(FilesError::from_errno(err, "create the final file"));
    }
    ::close(placeholder);
    // rename replaces the placeholder itself, never what a link there points to.
    if (::rename(self.path_.c_str(), candidate.c_str()) != 0) {
      int err = errno;
      ::unlink(candidate.c_str());
      return ts::err(FilesError::from_errno(err, "move the staging file"));
    }
    // Keeps the destructor of self from unlinking the old path.
    self.finished_ = true;
    out.final_path = std::move(candidate);
    return out;
  }
  return ts::err(FilesError::of(FilesErrorKind::NoFreeName));
}

}  // namespace qev::files
