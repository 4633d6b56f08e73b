#include "archive_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tavro/support/text.hpp"

namespace qev::files::impl {

namespace ts = tavro::support;

namespace {

constexpr std::uint64_t kDepthCap = 200;
constexpr zip_uint32_t kDirMode = 0040755;
constexpr zip_uint32_t kFileMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 6;  // zlib's default; libzip would pick 9

ts::Result<void, FilesError> stamp(zip_t* zip, zip_int64_t index, zip_uint32_t mode, std::int64_t mtime) {
  DosTime t = dos_time_of(mtime);
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_dostime(zip, i, t.time, t.date, 0) != 0)
    return ts::err(FilesError::from_errno(EINVAL, "set an archive entry's attributes"));
  return ts::Ok{};
}

// One file's bytes, opened only when the archive is written; reads count
// towards the content limit so the walk stops while copying.
struct FileReader {
  std::filesystem::path path;
  ArchiveWalk* walk = nullptr;
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t read_file(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<FileReader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // No following links, and no waiting on something that turned into a FIFO.
      r->fd = ::open(r->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (r->fd < 0 || ::fstat(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = r->fd < 0 ? errno : EINVAL;
        if (r->fd >= 0) ::close(r->fd);
        r->fd = -1;
        r->walk->read_error = FilesError::from_errno(err, "open a file of the folder");
        zip_error_set(&r->error, ZIP_ER_OPEN, err);
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do n = ::read(r->fd, data, std::min<zip_uint64_t>(len, 65536));
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EPIPE) return 0;
      if (n < 0) {
        r->walk->read_error = FilesError::from_errno(errno, "read a file of the folder");
        zip_error_set(&r->error, ZIP_ER_READ, errno);
        return -1;
      }
      r->walk->content += static_cast<std::uint64_t>(n);
      if (r->walk->content > r->walk->limits.max_content_bytes) {
        r->walk->content_exceeded = true;
        zip_error_set(&r->error, ZIP_ER_READ, EFBIG);
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (r->fd >= 0) ::close(r->fd);
      r->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &r->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_FREE:
      if (r->fd >= 0) ::close(r->fd);
      delete r;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_int64_t write_sink(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ArchiveSink*>(state);
  switch (cmd) {
    case ZIP_SOURCE_STAT: {  // a new, empty archive: nothing to read first
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      st->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      s->pos = s->end = 0;
      return ::ftruncate(s->fd, 0) == 0 ? 0 : (zip_error_set(&s->error, ZIP_ER_WRITE, errno), -1);
    case ZIP_SOURCE_WRITE: {
      if (len > s->max || s->pos > s->max - len) {
        s->too_large = true;
        zip_error_set(&s->error, ZIP_ER_WRITE, EFBIG);
        return -1;
      }
      const auto* p = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      while (done < len) {
        ssize_t n = ::pwrite(s->fd, p + done, len - done, static_cast<off_t>(s->pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          zip_error_set(&s->error, ZIP_ER_WRITE, n < 0 ? errno : EIO);
          return -1;
        }
        done += static_cast<zip_uint64_t>(n);
      }
      s->pos += len;
      s->end = std::max(s->end, s->pos);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t to = zip_source_seek_compute_offset(s->pos, s->end, data, len, &s->error);
      if (to < 0) return -1;
      s->pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      return ::fsync(s->fd) == 0 ? 0 : (zip_error_set(&s->error, ZIP_ER_WRITE, errno), -1);
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_READ: return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL: return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
          ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

zip_source_t* make_sink_source(ArchiveSink& sink, zip_error_t* error) {
  zip_error_init(&sink.error);
  return zip_source_function_create(write_sink, &sink, error);
}

ts::Result<void, FilesError> ArchiveWalk::add_dir(const std::filesystem::path& dir, const std::string& entry,
                                                  std::uint64_t depth) {
  if (depth > std::min(limits.max_depth, kDepthCap) || dirs + files >= limits.max_entries)
    return ts::err(FilesError::of(FilesErrorKind::LimitExceeded));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ts::err(FilesError::from_errno(errno, "read a folder"));
  zip_int64_t index = zip_dir_add(zip, entry.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return ts::err(FilesError::from_errno(EINVAL, "add a folder entry"));
  if (auto r = stamp(zip, index, kDirMode, st.st_mtim.tv_sec); !r) return r;
  ++dirs;

  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return ts::err(FilesError::from_errno(errno, "list a folder"));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(handle)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(handle);
  if (err != 0) return ts::err(FilesError::from_errno(err, "list a folder"));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (!ts::is_valid_utf8(name) || name.starts_with("._") || name == "__MACOSX") continue;
    std::filesystem::path child = dir / name;
    struct stat cs {};
    if (::lstat(child.c_str(), &cs) != 0) return ts::err(FilesError::from_errno(errno, "read a folder entry"));
    // Links, FIFOs, sockets and devices stay out; a FIFO is never opened.
    if (S_ISDIR(cs.st_mode)) {
      if (auto r = add_dir(child, entry + name + "/", depth + 1); !r) return r;
    } else if (S_ISREG(cs.st_mode)) {
      if (auto r = add_file(child, entry + name, cs.st_mtim.tv_sec); !r) return r;
    }
  }
  return ts::Ok{};
}

ts::Result<void, FilesError> ArchiveWalk::add_file(const std::filesystem::path& file, const std::string& entry,
                                                   std::int64_t mtime) {
  if (dirs + files >= limits.max_entries) return ts::err(FilesError::of(FilesErrorKind::LimitExceeded));
  zip_error_t error;
  zip_error_init(&error);
  auto* reader = new FileReader{file, this, -1, {}};
  zip_error_init(&reader->error);
  zip_source_t* source = zip_source_function_create(read_file, reader, &error);
  if (source == nullptr) {
    delete reader;
    return ts::err(FilesError::from_errno(ENOMEM, "add a file entry"));
  }
  zip_int64_t index = zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return ts::err(FilesError::from_errno(EINVAL, "add a file entry"));
  }
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0)
    return ts::err(FilesError::from_errno(EINVAL, "compress a file entry"));
  if (auto r = stamp(zip, index, kFileMode, mtime); !r) return r;
  ++files;
  return ts::Ok{};
}

}  // namespace qev::files::impl
