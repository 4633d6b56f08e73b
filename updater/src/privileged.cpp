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
#include "tavro/support/encoding.hpp"

namespace qev::updater {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Result;

std::string build_deb_arch() {
  return QEV_DEB_ARCH;
}

namespace {

// Reads at most `limit` bytes of a regular file, never through a link.
Result<std::string, std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(path.string() + ": not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return err(path.string() + ": larger than the package limit");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != out.size()) return err(path.string() + ": changed while it was read");
  return out;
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
  auto bytes = read_bounded(package, s.max_package_bytes);
  if (!bytes) return done(err(bytes.error()));
  auto sig = read_bounded(signature, 64 * 1024);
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
      !v)
    return done(err(text(v.error())));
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
