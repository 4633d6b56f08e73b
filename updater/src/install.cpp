// The Linux installation: the verified package and its signature go into a
// fresh private folder, the helper starts, the process ends.
#include "qev/updater/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "log_target.hpp"
#include "qev/log/log.hpp"
#include "qev/updater/process.hpp"
#include "qev/updater/update.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::updater {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Result;
using K = UpdaterErrorKind;

fs::path build_update_helper() {
  return QEV_UPDATE_HELPER_PATH;
}
fs::path build_update_installer() {
  return QEV_UPDATE_INSTALLER_PATH;
}

// Compares the first 22 bytes: the 8-byte ar archive magic, then the start of the first member's
// name. The size test comes first, so a shorter or empty input is refused without reading past its
// end. Nothing behind the head is looked at.
bool is_debian_package(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kHead = "!<arch>\ndebian-binary ";
  return bytes.size() >= kHead.size() && std::memcmp(bytes.data(), kHead.data(), kHead.size()) == 0;
}

namespace {

// The position in this list is the option's number in read_helper_arguments, both as its bit in
// `seen` and as its slot. Reordering or inserting an entry means changing the numbers 0, 4 and 8
// and the slots table there.
constexpr std::string_view kOptions[] = {"--wait-pid",  "--folder",  "--package",
                                         "--signature", "--version", "--runner",
                                         "--installer", "--program", "--restart"};

// Takes its reason from errno, so it has to run before any other call that could change errno.
Result<void, UpdaterError> io_error(std::string_view what) {
  return err(UpdaterError::wrap(K::Io, fmt::format("{}: {}", what, std::strerror(errno))));
}

// Creates the file and fails if the name already exists, even as a link, so nothing is overwritten
// or followed. The bytes are synced to disk before success is reported.
Result<void, UpdaterError> write_private(const fs::path& path,
                                         std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal may interrupt the write before any byte went out; the same range is then tried
    // again. A short write only advances `done`, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the close, which could replace the errno of the failed write.
      auto failure = io_error(path.string());
      ::close(fd);
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return io_error(path.string());
  return {};
}

}  // namespace

// Writes the command line that read_helper_arguments takes apart. All nine options are written
// each time, because the reader refuses a line that lacks one. The "--" ends the options, so a
// launch argument such as "--version" reaches the program instead of being read as an option.
std::vector<std::string> helper_arguments(const fs::path& helper, const HelperRequest& r) {
  std::vector<std::string> argv{helper.string(),
                                "--wait-pid",
                                std::to_string(r.wait_pid),
                                "--folder",
                                r.folder.string(),
                                "--package",
                                r.package.string(),
                                "--signature",
                                r.signature.string(),
                                "--version",
                                r.version,
                                "--runner",
                                r.runner.string(),
                                "--installer",
                                r.installer.string(),
                                "--program",
                                r.program.string(),
                                "--restart",
                                r.restart ? "1" : "0",
                                "--"};
  argv.insert(argv.end(), r.launch_args.begin(), r.launch_args.end());
  return argv;
}

// Accepts the nine options in any order, each exactly once, followed by "--" and the launch
// arguments. On false, `out` may already hold some of the values, so callers must not use it then.
bool read_helper_arguments(const std::vector<std::string>& argv, HelperRequest& out) {
  unsigned seen = 0;
  std::size_t i = 1;
  // Starts behind the program name and moves by pairs, so a "--" in a value's place is taken as
  // that value and does not end the options.
  for (; i < argv.size(); i += 2) {
    if (argv[i] == "--") break;
    if (i + 1 >= argv.size()) return false;
    std::size_t which = std::size(kOptions);
    for (std::size_t k = 0; k < std::size(kOptions); ++k)
      if (argv[i] == kOptions[k]) which = k;
    // An unknown name leaves `which` at 9; a bit already set means the option came twice. Both
    // refuse the line.
    if (which == std::size(kOptions) || (seen & (1u << which))) return false;
    seen |= 1u << which;
    const std::string& v = argv[i + 1];
    if (which == 0) {
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.wait_pid);
      // The whole text must be a number: "12x" stops at the x and is refused, as are zero and
      // negative ids.
      if (ec != std::errc() || end != v.data() + v.size() || out.wait_pid <= 0) return false;
      continue;
    }
    if (which == 8) {
      if (v != "0" && v != "1") return false;
      out.restart = v == "1";
      continue;
    }
    if (which == 4) {
      if (v.empty()) return false;
      out.version = v;
      continue;
    }
    const fs::path p(v);
    // A relative path would depend on the working folder of whichever process reads it.
    if (!p.is_absolute()) return false;
    // Entries 0 and 4 are null because those options, like number 8, were handled above and never
    // get here.
    fs::path* slots[] = {nullptr, &out.folder, &out.package,   &out.signature,
                         nullptr, &out.runner, &out.installer, &out.program};
    *slots[which] = p;
  }
  // Nine options give the mask (1 << 9) - 1 = 511, so one missing option is enough to fail.
  // Running off the end means there was no "--", which is required even without launch arguments.
  if (i >= argv.size() || seen != (1u << std::size(kOptions)) - 1) return false;
  out.launch_args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  return true;
}

// Each step that can fail comes before the hook and the exit, so an error returns to a program
// that is still running. On success the call returns only if an exit_process callback is set and
// itself returns.
Result<void, UpdaterError> Update::install(const DownloadedPackage& package) const {
  bool debian = false;
  auto looked =
      package.with_bytes([&](std::span<const std::uint8_t> bytes) -> Result<void, UpdaterError> {
        debian = is_debian_package(bytes);
        return {};
      });
  // The callback cannot fail, so an error here comes from reading the package and is kept apart
  // from a wrong format.
  if (!looked) return looked;
  if (!debian) return err(UpdaterError::plain(K::InvalidPackageFormat));

  // A fresh folder only this user can enter; its name is never reused.
  std::error_code ec;
  const fs::path root = install_settings.temp_folder.empty() ? fs::temp_directory_path(ec)
                                                             : install_settings.temp_folder;
  if (ec) return err(UpdaterError::wrap(K::Io, ec.message()));
  // mkdtemp replaces the six X in this string, which therefore holds the real folder name
  // afterwards. It creates the folder with mode 0700, the mode open_staging_folder demands.
  std::string pattern = (root / fmt::format("{}-{}-updater-XXXXXX", app_name, version)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return io_error(pattern);
  // The installer walks the path without following links: give it the real one.
  const fs::path folder = fs::canonical(pattern, ec);
  if (ec) return err(UpdaterError::wrap(K::Io, ec.message()));
  HelperRequest request;
  request.wait_pid = ::getpid();
  request.folder = folder;
  request.package = folder / fmt::format("{}-{}-installer.deb", app_name, version);
  request.signature = folder / fmt::format("{}-{}-installer.deb.sig", app_name, version);
  request.version = version;
  request.runner = install_settings.runner;
  request.installer = install_settings.installer;
  request.program = program_path;
  request.restart = restart_after_install;
  // The first launch argument is dropped, since run_update_helper puts the program path in its
  // place: {"app", "--tray"} passes on {"--tray"}. An empty list or a single entry passes on
  // nothing.
  if (launch_args.size() > 1)
    request.launch_args.assign(launch_args.begin() + 1, launch_args.end());

  auto written = package.with_bytes(
      [&](std::span<const std::uint8_t> bytes) { return write_private(request.package, bytes); });
  if (!written) return written;
  if (auto sig = write_private(request.signature, tavro::support::as_bytes(signature)); !sig)
    return sig;

  const auto argv = helper_arguments(install_settings.helper, request);
  QEV_DEBUG(impl::kLog)
      .msg("Executing updater {} with parameters: {}", argv[0], fmt::join(argv, " "));
  auto started = spawn_detached(argv);
  if (!started) return err(UpdaterError::wrap(K::Io, started.error()));
  // The clean-up only once the helper runs: a helper that cannot start leaves the program as it
  // was.
  if (on_before_exit) {
    QEV_DEBUG(impl::kLog).msg("running on_before_exit hook");
    on_before_exit();
  }
  if (install_settings.exit_process) {
    install_settings.exit_process(0);
    return {};
  }
  // _exit runs no exit handlers and flushes no stdio buffers, so pending output is written out
  // here first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace qev::updater
