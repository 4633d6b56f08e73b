/*
 * Places, checks, counts and deletes model files beneath one folder, refusing links along the way.
 * A row's path must pass is_plain_path and safe_join before it becomes a disk path, and a ".part"
 * sibling holds its bytes until promote_partial has verified them and renamed it. Results travel
 * as codes: Absent for nothing there, Integrity for a refused path or the wrong kind of entry or
 * content, Storage for other failures. The promotion takes the cancel token's lock, so a cancel
 * falls either before the rename or after it.
 */
#include "qev/models/files.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qev/crypto/hash.hpp"

namespace qev::models {
namespace {

// Resolves links; the answer compares equal for equal places.
bool canonical_of(const fs::path& p, fs::path& out) {
  std::error_code ec;
  out = fs::canonical(p, ec);
  return !ec;
}

// Upper case is refused because verify_file_digest builds its own hex in lower case and compares
// the two as text.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Keeps empty parts so that is_plain_path can refuse them: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". The result holds at least one part even for an empty path, so back() is valid on
// it.
std::vector<std::string> split_plain(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compares whole components, not characters: "/a/bc" is not inside "/a/b", although the text
// begins the same. A folder counts as inside itself.
bool inside(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d)
    if (d == dir.end() || *d != *r) return false;
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Accepts only relative paths with forward slashes whose parts are real names. Two-character parts
// ending in a colon, such as "c:", are refused like "." and "..".
bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  for (const auto& part : split_plain(path))
    if (part.empty() || part == "." || part == ".." || (part.size() == 2 && part[1] == ':'))
      return false;
  return true;
}

// The parent must already be canonical, because the resolved child's parent is compared with it as
// it stands. lstat does not follow a link, so a link to a directory gives Integrity, as does a
// name such as "..".
FsResult<fs::path> lookup_child_dir(const fs::path& parent, const std::string& name) {
  fs::path child = parent / name;
  struct stat st {};
  if (::lstat(child.c_str(), &st) != 0)
    return {errno == ENOENT ? FsCode::Absent : FsCode::Storage, {}};
  if (!S_ISDIR(st.st_mode)) return {FsCode::Integrity, {}};
  fs::path canon;
  if (!canonical_of(child, canon)) return {FsCode::Storage, {}};
  if (!canon.has_parent_path() || canon.parent_path() != parent) return {FsCode::Integrity, {}};
  return {FsCode::Ok, child};
}

// Losing a race to create the directory is fine: EEXIST is let through and the second lookup
// judges whatever now stands there. If it is gone again the answer is Storage, so callers never
// get Absent from here.
FsResult<fs::path> ensure_child_dir(const fs::path& parent, const std::string& name) {
  auto r = lookup_child_dir(parent, name);
  if (r.code != FsCode::Absent) return r;
  if (::mkdir((parent / name).c_str(), 0700) != 0 && errno != EEXIST) return {FsCode::Storage, {}};
  r = lookup_child_dir(parent, name);
  if (r.code == FsCode::Absent) r.code = FsCode::Storage;
  return r;
}

// Only the last two levels are held to the no-link rule. For "/d/x/y", "/d" is created if needed
// and resolved through any links, then "x" and "y" must be real directories below it. "/y" and
// "x/y" are refused for having too few levels above them.
FsResult<fs::path> ensure_model_dir(const fs::path& folder) {
  fs::path f = folder.lexically_normal();
  if (!f.has_parent_path() || !f.parent_path().has_parent_path() ||
      f.parent_path() == f.root_path())
    return {FsCode::Integrity, {}};
  std::error_code ec;
  fs::create_directories(f.parent_path().parent_path(), ec);
  if (ec) return {FsCode::Storage, {}};
  fs::path base;
  if (!canonical_of(f.parent_path().parent_path(), base)) return {FsCode::Storage, {}};
  auto ai = ensure_child_dir(base, f.parent_path().filename().string());
  if (!ai.ok()) return ai;
  return ensure_child_dir(ai.value, f.filename().string());
}

// Applies the same rules as ensure_model_dir but creates nothing, so asking for a status leaves
// the disk as it was. A missing level anywhere gives Absent.
FsResult<fs::path> model_dir_state(const fs::path& folder) {
  fs::path f = folder.lexically_normal();
  if (!f.has_parent_path() || !f.parent_path().has_parent_path() ||
      f.parent_path() == f.root_path())
    return {FsCode::Integrity, {}};
  std::error_code ec;
  fs::path base = fs::canonical(f.parent_path().parent_path(), ec);
  if (ec)
    return {ec == std::errc::no_such_file_or_directory ? FsCode::Absent : FsCode::Storage, {}};
  auto ai = lookup_child_dir(base, f.parent_path().filename().string());
  if (!ai.ok()) return ai;
  return lookup_child_dir(ai.value, f.filename().string());
}

// Creates every directory of the row's path but not the file: "a/b/c.bin" makes "a" and then
// "a/b". The folder must be canonical, as ensure_child_dir expects of its parent.
FsCode create_parent_dirs(const fs::path& folder, const ModelFile& row) {
  if (!is_plain_path(row.path)) return FsCode::Integrity;
  auto parts = split_plain(row.path);
  fs::path cur = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto r = ensure_child_dir(cur, parts[i]);
    if (!r.ok()) return r.code;
    cur = r.value;
  }
  return FsCode::Ok;
}

// Walks the directories one at a time from the canonical folder, and returns Absent as soon as one
// does not exist. The last part is joined without being looked at, so callers have to check for
// themselves what stands there.
FsResult<fs::path> safe_join(const fs::path& folder, std::string_view path) {
  if (!is_plain_path(path)) return {FsCode::Integrity, {}};
  fs::path root;
  if (!canonical_of(folder, root)) return {FsCode::Storage, {}};
  auto parts = split_plain(path);
  fs::path cur = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    fs::path next = cur / parts[i];
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0)
      return {errno == ENOENT ? FsCode::Absent : FsCode::Storage, {}};
    if (!S_ISDIR(st.st_mode)) return {FsCode::Integrity, {}};
    fs::path canon;
    if (!canonical_of(next, canon)) return {FsCode::Storage, {}};
    // The path could change between lstat and canonical, so the resolved directory must still sit
    // directly below the one just checked.
    if (!inside(canon, root) || canon.parent_path() != cur) return {FsCode::Integrity, {}};
    cur = canon;
  }
  return {FsCode::Ok, cur / parts.back()};
}

// The partial stays in the final file's own directory, which keeps the later rename within one
// directory: "a/b.bin" is paired with "a/b.bin.part".
FsResult<fs::path> partial_path(const fs::path& final_path) {
  if (!final_path.has_parent_path() || !final_path.has_filename()) return {FsCode::Storage, {}};
  return {FsCode::Ok, final_path.parent_path() / (final_path.filename().string() + ".part")};
}

FsResult<std::pair<fs::path, fs::path>> resolve_model_file(const fs::path& folder,
                                                           const ModelFile& row) {
  auto joined = safe_join(folder, row.path);
  if (!joined.ok()) return {joined.code, {}};
  auto part = partial_path(joined.value);
  if (!part.ok()) return {part.code, {}};
  return {FsCode::Ok, {joined.value, part.value}};
}

FsResult<std::uint64_t> file_size_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {errno == ENOENT ? FsCode::Absent : FsCode::Storage, 0};
  // Only a regular file may stand where a model file belongs: a FIFO or
  // device would hang or feed endless bytes to a reader.
  if (!S_ISREG(st.st_mode)) return {FsCode::Integrity, 0};
  return {FsCode::Ok, static_cast<std::uint64_t>(st.st_size)};
}

// On Ok the caller owns the descriptor and must close it. An existing partial keeps its bytes and
// a missing one is created empty, readable and writable by the owner only.
FsResult<int> open_partial(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // special file before fstat can reject it.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return {FsCode::Storage, -1};
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {FsCode::Integrity, -1};
      }
      return {FsCode::Ok, fd};
    }
    if (errno == ELOOP || errno == EISDIR) return {FsCode::Integrity, -1};
    if (errno == EINTR) continue;
    if (errno != ENOENT) return {FsCode::Storage, -1};
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {FsCode::Ok, fd};
    // EEXIST means that another process or thread created the file after the first open failed, so
    // the second round opens that one.
    if (errno != EEXIST) return {FsCode::Storage, -1};
  }
  return {FsCode::Storage, -1};
}

FsCode truncate_partial(const fs::path& path) {
  auto r = open_partial(path);
  if (!r.ok()) return FsCode::Storage;
  Fd fd{r.value};
  if (::ftruncate(fd.fd, 0) != 0 || ::fsync(fd.fd) != 0) return FsCode::Storage;
  return FsCode::Ok;
}

// Cheap checks come first: digest form, file kind and size are settled before any byte is hashed.
Verify verify_file_digest(const fs::path& path, const ModelFile& row) {
  if (!is_lower_hex64(row.sha256)) return Verify::MalformedDigest;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Verify::IoError;
  if (!S_ISREG(st.st_mode)) return Verify::NotRegular;
  Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return errno == ELOOP ? Verify::NotRegular : Verify::IoError;
  // The name may point to another file since the lstat, so kind and size are read again from the
  // descriptor that will be hashed.
  if (::fstat(fd.fd, &st) != 0) return Verify::IoError;
  if (!S_ISREG(st.st_mode)) return Verify::NotRegular;
  if (static_cast<std::uint64_t>(st.st_size) != row.size) return Verify::SizeMismatch;
  crypto::Sha256 hash;
  std::vector<std::uint8_t> block(65536);
  std::uint64_t total = 0;
  // Asking for one byte more than expected exposes a file that grows while it is read. With size
  // 10 the limit is 11: ten bytes and then end of file leave total at 10, while an eleventh byte
  // makes it a mismatch.
  const std::uint64_t limit = row.size + 1;
  while (total < limit) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - total));
    ssize_t n = ::read(fd.fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Verify::IoError;
    }
    if (n == 0) break;
    hash.update({block.data(), static_cast<std::size_t>(n)});
    total += static_cast<std::uint64_t>(n);
  }
  if (total != row.size) return Verify::SizeMismatch;
  auto digest = hash.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : digest) {
    // The high four bits come first, so the byte 0xaf becomes "af".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex == row.sha256 ? Verify::Ok : Verify::DigestMismatch;
}

// If syncing the folder fails, the answer is Storage although the file already bears its final
// name.
FsCode replace_file(const fs::path& partial, const fs::path& final_path) {
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return FsCode::Storage;
  // The rename is durable only once the folder's entry is on disk.
  Fd dir{::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return FsCode::Storage;
  return FsCode::Ok;
}

void CancelToken::cancel() {
  // The waiters are moved out and run after the lock is released, so a waiter may use the token
  // itself. A second cancel finds the list empty, so none runs twice.
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(m_);
    cancelled_ = true;
    run.swap(waiters_);
  }
  for (auto& fn : run) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard lk(m_);
  return cancelled_;
}

// Check and registration share one lock, so a cancel cannot slip between them and leave the waiter
// uncalled. On a token already cancelled, the function runs at once on the caller's thread.
void CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(m_);
    if (!cancelled_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Hashing happens before the lock is taken, so a cancel need not wait for a large file to be read.
// A cancelled promotion leaves the partial in place.
Promote promote_partial(const ModelFile& row, const fs::path& partial, const fs::path& final_path,
                        const CancelToken& token) {
  switch (verify_file_digest(partial, row)) {
    case Verify::Ok: {
      std::lock_guard lk(token.lock());
      if (token.cancelled_locked()) return Promote::Cancelled;
      return replace_file(partial, final_path) == FsCode::Ok ? Promote::Placed : Promote::Storage;
    }
    case Verify::IoError:
      return Promote::Storage;
    case Verify::NotRegular:
    case Verify::MalformedDigest:
      return Promote::Integrity;
    case Verify::SizeMismatch:
    case Verify::DigestMismatch:
      // A partial of the wrong size or content cannot be completed, so it is removed and the next
      // attempt starts from nothing. After a read error it is kept, since its bytes may be good.
      if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return Promote::Storage;
      return Promote::Integrity;
  }
  return Promote::Storage;
}

// Looks at sizes only, so even a complete set of files gives Paused here and not Ready. A final
// file is preferred over its partial, and a failure reports the sums reached so far.
AiMusicModelStatus model_status_from_disk(const Catalogue& c, const fs::path& folder, ModelId id) {
  std::uint64_t bytes = 0;
  std::uint16_t files = 0;
  auto failed = [&](FsCode code) {
    return make_status(c, id, Phase::Failed, bytes, files,
                       code == FsCode::Integrity ? ModelError::Integrity : ModelError::Storage);
  };
  auto dir = model_dir_state(folder);
  if (dir.code == FsCode::Absent) return make_status(c, id, Phase::Missing, 0, 0, std::nullopt);
  if (!dir.ok()) return failed(dir.code);
  for (const auto& row : c.files(id)) {
    auto paths = resolve_model_file(dir.value, row);
    if (paths.code == FsCode::Absent) continue;
    if (!paths.ok()) return failed(paths.code);
    auto size = file_size_no_follow(paths.value.first);
    if (size.code == FsCode::Absent) size = file_size_no_follow(paths.value.second);
    if (size.code == FsCode::Absent) continue;
    if (!size.ok()) return failed(FsCode::Integrity);
    // An oversized file counts for no more than its row: 130 bytes on disk for a row of 100 add
    // 100, and the file is not counted as complete.
    std::uint64_t add = std::min(size.value, row.size);
    bytes = bytes > UINT64_MAX - add ? UINT64_MAX : bytes + add;
    if (size.value == row.size && files < 65535) ++files;
  }
  return make_status(c, id, bytes > 0 ? Phase::Paused : Phase::Missing, bytes, files, std::nullopt);
}

FsCode delete_model_files(const Catalogue& c, const fs::path& folder, ModelId id) {
  auto dir = model_dir_state(folder);
  if (dir.code == FsCode::Absent) return FsCode::Ok;
  if (!dir.ok()) return dir.code;
  // Shared files go only when no file or partial of the other model's own rows is left. A lookup
  // that fails for another reason than Absent also keeps them.
  bool shared_may_go = true;
  for (const auto& row : c.own[static_cast<std::size_t>(other_model(id))]) {
    auto paths = resolve_model_file(dir.value, row);
    if (paths.code == FsCode::Absent) continue;
    if (!paths.ok() || file_size_no_follow(paths.value.first).code != FsCode::Absent ||
        file_size_no_follow(paths.value.second).code != FsCode::Absent)
      shared_may_go = false;
  }
  std::vector<ModelFile> rows = c.own[static_cast<std::size_t>(id)];
  if (shared_may_go) rows.insert(rows.end(), c.shared.begin(), c.shared.end());
  // Stops at the first failure with earlier files already gone. Repeating the call is fine,
  // because missing files are passed over.
  for (const auto& row : rows) {
    auto paths = resolve_model_file(dir.value, row);
    if (paths.code == FsCode::Absent) continue;
    if (!paths.ok()) return paths.code;
    for (const auto& p : {paths.value.first, paths.value.second})
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return FsCode::Storage;
  }
  return FsCode::Ok;
}

}  // namespace qev::models
