/*
 * Builds the ZIP of a folder with libzip in two phases. `open` ties a new archive to the sink,
 * then `add_dir` recurses through the folder and `add_file` registers files with their descriptors
 * still open. In `close`, libzip pulls the contents through `read_file` and pushes the packed
 * bytes through `write_sink`. The callbacks can only tell libzip that they failed, so they leave
 * the cause in the walk or the sink, where `close` picks it up. libzip holds plain pointers to
 * both, so they must stay in place until the archive is closed or discarded.
 */
#include "archive_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

// Bounds the recursion of `add_dir`, which holds a stack frame and an open folder per level,
// whatever the caller's limit says: a `max_depth` of 500 acts as 200.
constexpr std::uint64_t kDepthCap = 200;
// Fixed Unix modes, folder rwxr-xr-x and file rw-r--r--; the permissions on disk are not carried
// into the archive.
constexpr zip_uint32_t kDirMode = 0040755;
constexpr zip_uint32_t kFileMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 6;  // zlib's default; libzip would pick 9

ts::Result<void, FilesError> stamp(zip_t* zip, zip_int64_t index, zip_uint32_t mode,
                                   std::int64_t mtime) {
  DosTime t = dos_time_of(mtime);
  auto i = static_cast<zip_uint64_t>(index);
  // ZIP keeps the Unix mode in the upper 16 bits of the external attributes, hence the shift:
  // 0100644 is 0x81A4 and becomes 0x81A40000.
  if (zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_dostime(zip, i, t.time, t.date, 0) != 0)
    return ts::err(FilesError::from_errno(EINVAL, "set an archive entry's attributes"));
  return ts::Ok{};
}

// libzip refuses a UTF-8 name holding a control character other than tab, CR
// and LF: such a name is left out like one that is not text at all, rather
// than failing the whole folder.
bool storable_name(std::string_view name) {
  if (!ts::is_valid_utf8(name)) return false;
  // The cast matters where `char` is signed: the first byte of "é", 0xC3, would otherwise be -61,
  // count as below 0x20 and keep the name out.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
  });
}

// One file's bytes, read through the descriptor the walk opened; reads count
// towards the content limit so the walk stops while copying.
struct FileReader {
  int fd = -1;
  ArchiveWalk* walk = nullptr;
  zip_error_t error{};
};

// libzip calls this with one command at a time; a negative result makes it ask for the details
// with ZIP_SOURCE_ERROR.
zip_int64_t read_file(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<FileReader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Reading starts at byte 0 on each open, wherever an earlier pass left the descriptor.
      if (::lseek(r->fd, 0, SEEK_SET) < 0) {
        r->walk->read_error = FilesError::from_errno(errno, "read a file of the folder");
        zip_error_set(&r->error, ZIP_ER_READ, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      ssize_t n;
      // A short read is fine, as libzip asks again until it gets 0, the end of the file.
      do n = ::read(r->fd, data, std::min<zip_uint64_t>(len, 65536));
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EPIPE) return 0;
      if (n < 0) {
        r->walk->read_error = FilesError::from_errno(errno, "read a file of the folder");
        zip_error_set(&r->error, ZIP_ER_READ, errno);
        return -1;
      }
      // `content` adds up the unpacked bytes of all files of the walk. With a limit of 100 and 90
      // read so far, 10 more pass and 11 stop the archive.
      r->walk->content += static_cast<std::uint64_t>(n);
      if (r->walk->content > r->walk->limits.max_content_bytes) {
        r->walk->content_exceeded = true;
        zip_error_set(&r->error, ZIP_ER_READ, EFBIG);
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &r->error);
      if (st == nullptr) return -1;
      // No field is marked valid, so no size is promised beforehand and libzip takes what the
      // reads deliver.
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_FREE:
      // Once the source exists, this is where the descriptor is closed and the reader freed;
      // `add_file` must not do either after that point.
      if (r->fd >= 0) ::close(r->fd);
      delete r;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not listed, so libzip reads the file as a stream from front to back; -1 ends
      // the list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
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
      // Written as a subtraction because `pos + len` could wrap around. With `max` 100 and `pos`
      // 90, a `len` of 10 fits (90 > 90 is false) and 20 does not (90 > 80). The cap applies to
      // the position, so rewriting earlier bytes costs nothing extra.
      if (len > s->max || s->pos > s->max - len) {
        s->too_large = true;
        zip_error_set(&s->error, ZIP_ER_WRITE, EFBIG);
        return -1;
      }
      const auto* p = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      // `pwrite` may take only part of the data; `pos` moves on only after the whole block is
      // written.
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
      // `end` is the furthest point written: going back to patch an earlier header must not shrink
      // it, since seeks from the end are counted from it.
      s->end = std::max(s->end, s->pos);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t to = zip_source_seek_compute_offset(s->pos, s->end, data, len, &s->error);
      if (to < 0) return -1;
      s->pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      // A failed flush to disk fails `zip_close` too, so success is not reported for bytes the
      // system could not store.
      return ::fsync(s->fd) == 0 ? 0 : (zip_error_set(&s->error, ZIP_ER_WRITE, errno), -1);
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      // Nothing to release: the sink and its descriptor belong to the caller, who also has to deal
      // with a half-written archive.
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// The source keeps the address of `sink`, which must therefore outlive it and not move.
zip_source_t* make_sink_source(ArchiveSink& sink, zip_error_t* error) {
  zip_error_init(&sink.error);
  return zip_source_function_create(write_sink, &sink, error);
}

// Best effort: a failure is not reported, and opening files later fails with its own error. For
// 10000 files the wish is 11024; with a hard limit of 4096 the soft one becomes 4096.
void make_room_for_descriptors(std::uint64_t files) {
  constexpr rlim_t kHeadroom = 1024;  // for everything else the process has open
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(std::min<std::uint64_t>(files, 1u << 24)) + kHeadroom;
  // The limit is only ever raised, not lowered.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

ArchiveWalk::~ArchiveWalk() {
  // Discarding frees the sources, which calls `read_file` and `write_sink` once more, so the sink
  // must still exist when the walk is destroyed.
  if (zip != nullptr) zip_discard(zip);
}

ts::Result<void, FilesError> ArchiveWalk::open(ArchiveSink& sink) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = make_sink_source(sink, &error);
  // On success the archive takes over `out`; on failure it is still ours, hence the free below.
  zip = out ? zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (zip == nullptr) {
    std::string why = std::string("start the archive: ") + zip_error_strerror(&error);
    if (out) zip_source_free(out);
    zip_error_fini(&error);
    return ts::err(FilesError::from_errno(EINVAL, why));
  }
  zip_error_fini(&error);
  return ts::Ok{};
}

ts::Result<void, FilesError> ArchiveWalk::close(const ArchiveSink& sink) {
  if (zip_close(zip) == 0) {
    // A successful `zip_close` has freed the archive, and the destructor must not discard it
    // again. After a failure the pointer stays set and the destructor cleans up.
    zip = nullptr;
    return ts::Ok{};
  }
  std::string zip_text = zip_error_strerror(zip_get_error(zip));
  // The recorded causes come before libzip's own text: first a limit, then a failed read, and last
  // a write error from the sink.
  if (sink.too_large || content_exceeded)
    return ts::err(FilesError::of(FilesErrorKind::LimitExceeded));
  if (read_error) return ts::err(*read_error);
  int code = zip_error_code_system(&sink.error);
  return ts::err(
      FilesError::from_errno(code != 0 ? code : EINVAL, "write the archive: " + zip_text));
}

// `entry` is the folder's path in the archive and ends in "/". The folder is added before its
// contents, so an empty one is kept as well.
ts::Result<void, FilesError> ArchiveWalk::add_dir(int dir, const std::string& entry,
                                                  std::uint64_t depth) {
  // Checked before adding, so with `max_entries` 3 the fourth entry is refused; folders and files
  // count alike.
  if (depth > std::min(limits.max_depth, kDepthCap) || dirs + files >= limits.max_entries)
    return ts::err(FilesError::of(FilesErrorKind::LimitExceeded));
  struct stat st {};
  if (::fstat(dir, &st) != 0) return ts::err(FilesError::from_errno(errno, "read a folder"));
  zip_int64_t index = zip_dir_add(zip, entry.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return ts::err(FilesError::from_errno(EINVAL, "add a folder entry"));
  if (auto r = stamp(zip, index, kDirMode, st.st_mtim.tv_sec); !r) return r;
  ++dirs;

  // `closedir` closes the descriptor it was given, and `dir` is still needed for the entries
  // below, so a duplicate is listed. The two share one read position, hence the rewind.
  int listing = ::dup(dir);
  DIR* handle = listing < 0 ? nullptr : ::fdopendir(listing);
  if (handle == nullptr) {
    int err = errno;
    if (listing >= 0) ::close(listing);
    return ts::err(FilesError::from_errno(err, "list a folder"));
  }
  ::rewinddir(handle);
  // The names are gathered first so that the listing is closed before the recursion, which then
  // holds fewer descriptors.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(handle)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // `readdir` returns null both at the end and on an error; only an `errno` cleared before the
    // call tells them apart.
    errno = 0;
  }
  int err = errno;
  ::closedir(handle);
  if (err != 0) return ts::err(FilesError::from_errno(err, "list a folder"));
  // Fixes the order of entries, which a file system does not promise.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // Left out without counting in `skipped`: names ZIP cannot hold here and the side files macOS
    // makes.
    if (!storable_name(name) || name.starts_with("._") || name == "__MACOSX") continue;
    // With parent "/home/u", entry "pics/" and name "a.jpg" the filter sees "/home/u/pics/a.jpg".
    // It is asked before the entry is opened, so a skipped folder is not walked.
    if (limits.skip && limits.skip(parent / (entry + name))) {
      ++skipped;
      continue;
    }
    struct stat cs {};
    if (::fstatat(dir, name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0)
      return ts::err(FilesError::from_errno(errno, "read a folder entry"));
    // Links, FIFOs, sockets and devices stay out; a FIFO is never opened.
    if (S_ISDIR(cs.st_mode)) {
      // A folder swapped for a link since the check above makes this fail, and the walk with it.
      int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return ts::err(FilesError::from_errno(errno, "open a sub-folder"));
      auto r = add_dir(child, entry + name + "/", depth + 1);
      ::close(child);
      if (!r) return r;
    } else if (S_ISREG(cs.st_mode)) {
      if (auto r = add_file(dir, name, entry + name); !r) return r;
    }
  }
  return ts::Ok{};
}

ts::Result<void, FilesError> ArchiveWalk::add_file(int parent, const std::string& name,
                                                   const std::string& entry) {
  // No following links, and no waiting on something that turned into a FIFO.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ts::err(FilesError::from_errno(errno, "open a file of the folder"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ts::err(FilesError::from_errno(err, "read a file of the folder"));
  }
  if (!S_ISREG(st.st_mode)) {  // it changed since it was listed: left out like other non-files
    ::close(fd);
    return ts::Ok{};
  }
  if (dirs + files >= limits.max_entries) {
    ::close(fd);
    return ts::err(FilesError::of(FilesErrorKind::LimitExceeded));
  }
  zip_error_t error;
  zip_error_init(&error);
  auto* reader = new FileReader{fd, this, {}};
  zip_error_init(&reader->error);
  zip_source_t* source = zip_source_function_create(read_file, reader, &error);
  if (source == nullptr) {
    ::close(fd);
    // No source was made, so ZIP_SOURCE_FREE will not come and the reader is freed by hand.
    delete reader;
    return ts::err(FilesError::from_errno(ENOMEM, "add a file entry"));
  }
  zip_int64_t index = zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);  // closes the descriptor
    return ts::err(FilesError::from_errno(EINVAL, "add a file entry"));
  }
  // From here the archive owns the source: an error returns without closing the descriptor, which
  // goes when the archive is discarded.
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               kDeflateLevel) != 0)
    return ts::err(FilesError::from_errno(EINVAL, "compress a file entry"));
  if (auto r = stamp(zip, index, kFileMode, st.st_mtim.tv_sec); !r) return r;
  ++files;
  return ts::Ok{};
}

}  // namespace qev::files::impl
