// The privileged installer's checks and the update helper's sequence.
#include "qev/updater/privileged.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qev/updater/process.hpp"
#include "qev/updater/signature.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::updater {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Result;

std::string build_deb_arch() {
  return QEV_DEB_ARCH;
}

namespace {

constexpr std::uint64_t kMaxSignatureFileBytes = 64 * 1024;

// One text for every way the folder can fail, so that a refusal tells the
// caller nothing about names in folders the caller cannot read.
const std::string kNotPrivate = "the update files are not in a private folder of the caller";

// The folder that holds both files, opened one name at a time from "/"
// without following a link anywhere, and accepted only when the caller owns
// it and nobody else may enter it: what the caller's side made with mkdtemp.
Result<tavro::support::UniqueFd, std::string> open_staging_folder(const fs::path& package,
                                                                 const fs::path& signature,
                                                                 uid_t caller) {
  const fs::path folder = package.parent_path();
  for (const fs::path& p : {package, signature}) {
    if (!p.is_absolute() || p.lexically_normal() != p || !p.has_filename() ||
        p.parent_path() != folder)
      return err(kNotPrivate);
    for (const auto& part : p)
      if (part == "." || part == "..") return err(kNotPrivate);
  }
  tavro::support::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : folder.relative_path()) {
    if (dir.get() < 0) break;
    dir.reset(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.get() < 0) return err(kNotPrivate);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != caller ||
      (st.st_mode & 07777) != 0700)
    return err(kNotPrivate);
  return dir;
}

// One file of the staging folder: a regular file of the caller (or root)
// with no other name and no write access for others, read up to `limit`.
Result<std::string, std::string> read_staged(int folder, const fs::path& path, uid_t caller,
                                             std::uint64_t limit) {
  const std::string shown = path.string();
  auto file = tavro::support::open_regular_file(folder, path.filename(), limit);
  if (!file) {
    const auto kind = file.error().kind;
    if (kind == tavro::support::IoErrorKind::FileTooLarge)
      return err(shown + ": larger than the package limit");
    if (kind == tavro::support::IoErrorKind::NotRegularFile)
      return err(shown + ": not a regular file");
    return err(fmt::format("{}: {}", shown, std::strerror(file.error().code)));
  }
  const struct stat& st = file->status();
  if (st.st_uid != caller && st.st_uid != 0) return err(shown + ": not the caller's file");
  // A second name could be a link to a file the caller may not read.
  if (st.st_nlink != 1 || (st.st_mode & 022) != 0)
    return err(shown + ": has other names or is writable by others");
  auto bytes = tavro::support::read_opened_file(*file, limit);
  if (!bytes) return err(shown + ": changed while it was read");
  return std::move(bytes).value();
}

// One control field of a package, read with dpkg-deb.
Result<std::string, std::string> control_field(const PrivilegedSettings& s, const fs::path& deb,
                                               const char* field) {
  auto text = capture_output({s.dpkg_deb.string(), "--field", deb.string(), field}, 4096);
  if (!text) return err("dpkg-deb could not read the package: " + text.error());
  std::string v = std::move(*text);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

}  // namespace

Result<void, std::string> install_verified_package(const fs::path& package,
                                                   const fs::path& signature,
                                                   const std::string& version,
                                                   const PrivilegedSettings& s) {
  std::string pattern = (s.work_root / "qev-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return err(fmt::format("{}: {}", pattern, std::strerror(errno)));
  const fs::path folder = pattern;
  auto done = [&](Result<void, std::string> r) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return r;
  };
  auto staging = open_staging_folder(package, signature, s.caller);
  if (!staging) return done(err(staging.error()));
  const tavro::support::UniqueFd staged = std::move(staging).value();
  auto bytes = read_staged(staged.get(), package, s.caller, s.max_package_bytes);
  if (!bytes) return done(err(bytes.error()));
  auto sig = read_staged(staged.get(), signature, s.caller, kMaxSignatureFileBytes);
  if (!sig) return done(err(sig.error()));
  const fs::path copy = folder / "update.deb";
  {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return done(err(copy.string() + ": " + std::strerror(errno)));
    const bool ok =
        ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
    if (::close(fd) != 0 || !ok) return done(err(copy.string() + ": write failed"));
  }
  if (!is_debian_package(tavro::support::as_bytes(*bytes)))
    return done(err(std::string("not a Debian package")));
  if (auto v =
          verify_update_signature(tavro::support::as_bytes(*bytes), *sig, s.pubkey, version, true);
      !v) {
    // That error carries the signature text; a root helper never shows file contents.
    if (v.error().kind == UpdaterErrorKind::SignatureNotText)
      return done(err(std::string("the signature file is not a minisign signature")));
    return done(err(text(v.error())));
  }
  bytes->clear();
  bytes->shrink_to_fit();
  auto name = control_field(s, copy, "Package");
  if (!name) return done(err(name.error()));
  if (*name != s.package_name)
    return done(err(fmt::format("the package is {}, not {}", *name, s.package_name)));
  auto arch = control_field(s, copy, "Architecture");
  if (!arch) return done(err(arch.error()));
  if (*arch != s.architecture && *arch != "all")
    return done(err(fmt::format("the package is built for {}, not {}", *arch, s.architecture)));
  const auto status = s.run({s.apt_get.string(), "install", "-y", "./update.deb"}, folder);
  if (!status) return done(err(status.error()));
  if (*status != 0) return done(err(fmt::format("apt-get ended with status {}", *status)));
  return done({});
}

int run_update_helper(const HelperRequest& r, std::chrono::milliseconds exit_wait) {
  // dpkg can replace a running program, so a program that will not end is no reason to stop.
  wait_for_exit(r.wait_pid, exit_wait);
  const auto status = run_and_wait({r.runner.string(), r.installer.string(), r.package.string(),
                                    r.signature.string(), r.version});
  const bool installed = status && *status == 0;
  if (installed) {
    std::error_code ec;
    fs::remove_all(r.folder, ec);
  }
  if (installed && !r.restart) return 0;
  std::vector<std::string> argv{r.program.string()};
  argv.insert(argv.end(), r.launch_args.begin(), r.launch_args.end());
  if (!installed) argv.emplace_back(kUpdateFailedFlag);
  return spawn_detached(argv) ? (installed ? 0 : 1) : 2;
}

}  // namespace qev::updater
