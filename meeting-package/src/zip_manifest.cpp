#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest_source.hpp"
#include "package_path.hpp"

namespace qev::meeting_package::impl {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kMacMetadata = "__MACOSX/";

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool ends_with_gofa(std::string_view name) {
  if (name.size() < 5) return false;
  std::string_view tail = name.substr(name.size() - 5);
  static constexpr std::string_view kGofa = ".gofa";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGofa[i]) return false;
  }
  return true;
}

// The folder in front of "/manifest.json" when the name is one level deep.
std::optional<std::string> candidate_folder(std::string_view name) {
  if (name.starts_with(kMacMetadata)) return std::nullopt;
  if (name.size() <= kManifestName.size() + 1 || !name.ends_with(kManifestName)) return std::nullopt;
  std::string_view front = name.substr(0, name.size() - kManifestName.size());
  if (!front.ends_with('/')) return std::nullopt;
  front.remove_suffix(1);
  if (front.empty() || front.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(front);
}

// The root prefix: "" for a manifest at the root, else the one top folder
// (or the one ".gofa" folder among several) that holds it.
std::optional<std::string> choose_root(const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), kManifestName) != names.end()) return std::string();
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    auto folder = candidate_folder(name);
    if (folder && std::find(candidates.begin(), candidates.end(), *folder) == candidates.end())
      candidates.push_back(std::move(*folder));
  }
  if (candidates.size() == 1) return candidates.front() + "/";
  std::optional<std::string> gofa;
  for (const auto& c : candidates) {
    if (!ends_with_gofa(c)) continue;
    if (gofa) return std::nullopt;
    gofa = c + "/";
  }
  return gofa;
}

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
// libzip looks for end records in the last 64 KiB of comment, the record and
// the ZIP64 locator in front of it.
constexpr std::size_t kEndSearchSize = 65535 + kEndRecordSize + kZip64LocatorSize;

std::uint64_t get_le(const char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

bool read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The entries that the archive's end record declares (the ZIP64 one where a
// locator points at it), 0 when the tail holds no end record. The end record
// is the one whose comment runs exactly to the end of the file, looked for
// from the back: the bytes "PK\x05\x06" anywhere else (in the comment, in a
// stored entry, in a name) are content. libzip sizes its entry table by this
// count before it looks at a single entry, so it is checked first. libzip also
// tries every other such match, but its table for one of them is bounded: a
// classic record counts at most 65,535 entries, a ZIP64 one no more than the
// file's bytes can hold.
std::uint64_t declared_entries(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndRecordSize)) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearchSize));
  std::string tail(tail_size, '\0');
  if (!read_at(fd, tail.data(), tail_size, size - tail_size)) return 0;
  std::size_t at = tail_size - kEndRecordSize;
  for (;; --at) {
    at = tail.rfind("PK\x05\x06", at);
    if (at == std::string::npos) return 0;
    if (at + kEndRecordSize + get_le(&tail[at + 20], 2) == tail_size) break;
    if (at == 0) return 0;
  }
  std::uint64_t on_disk = get_le(&tail[at + 8], 2);
  std::uint64_t total = get_le(&tail[at + 10], 2);
  if (at >= kZip64LocatorSize && tail.compare(at - kZip64LocatorSize, 4, "PK\x06\x07") == 0) {
    const std::uint64_t record_at = get_le(&tail[at - kZip64LocatorSize + 8], 8);
    char record[kZip64EndRecordSize];
    if (record_at < size && size - record_at >= kZip64EndRecordSize &&
        read_at(fd, record, sizeof record, record_at) &&
        std::string_view(record, 4) == "PK\x06\x06") {
      // 0xFFFF in the classic record only says "see the ZIP64 record".
      if (on_disk == 0xFFFF) on_disk = 0;
      if (total == 0xFFFF) total = 0;
      return std::max({on_disk, total, get_le(record + 24, 8), get_le(record + 32, 8)});
    }
  }
  return std::max(on_disk, total);
}

bool has_duplicate(const std::vector<std::string>& names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool is_unix_link(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return true;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

}  // namespace

ManifestRead read_zip_manifest(int fd, const std::filesystem::path& path) {
  auto invalid = [] { return tavro::support::err(package_error(PackageErrorKind::Invalid)); };
  if (declared_entries(fd) > kEntryLimit) {
    ::close(fd);
    return tavro::support::err(package_error(PackageErrorKind::TooManyEntries));
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &zerr));
  if (!archive) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    return invalid();
  }
  zip_t* z = archive.get();
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return invalid();
  if (static_cast<zip_uint64_t>(count) > kEntryLimit)
    return tavro::support::err(package_error(PackageErrorKind::TooManyEntries));

  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return invalid();
    names.emplace_back(name);
  }
  // Which of two entries of one name a reader takes is up to the reader.
  if (has_duplicate(names)) return invalid();
  auto root = choose_root(names);
  if (!root) return invalid();

  const std::string wanted = *root + std::string(kManifestName);
  auto found = std::find(names.begin(), names.end(), wanted);
  // Only the manifest is ever taken out of the archive, so only its name must
  // stay inside the package; other entries that would climb out are never read.
  if (found == names.end() || leaves_package(wanted)) return invalid();
  const auto index = static_cast<zip_uint64_t>(found - names.begin());
  names = {};

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return invalid();
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & needed) != needed) return invalid();
  if (st.encryption_method != ZIP_EM_NONE) return invalid();
  if (!zip_compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) return invalid();
  if (is_unix_link(z, index) || wanted.ends_with('/') || wanted.ends_with('\\')) return invalid();
  if (st.size > kManifestLimit) return tavro::support::err(package_error(PackageErrorKind::ManifestTooLarge));

  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return invalid();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.size) + 1);  // at most the limit and one byte
  char buf[64 * 1024];
  while (bytes.size() <= kManifestLimit) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kManifestLimit + 1 - bytes.size());
    zip_int64_t n = zip_fread(entry.get(), buf, want);
    if (n < 0) return invalid();  // damaged data or a wrong checksum
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kManifestLimit)
    return tavro::support::err(package_error(PackageErrorKind::ManifestTooLarge));
  // A declared size that differs from the data is a damaged entry.
  if (bytes.size() != st.size) return invalid();
  entry.reset();
  archive.reset();
  return ManifestBytes{std::move(bytes), PackageSource{PackageSourceKind::Zip, path, *root}};
}

}  // namespace qev::meeting_package::impl
