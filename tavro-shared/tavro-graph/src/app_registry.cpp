#include "tavro/graph/app_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs.hpp"
#include "qev/log/log.hpp"
#include "tavro/graph/json_text.hpp"
#include "tavro/support/text.hpp"

namespace tavro::graph {
namespace fs = std::filesystem;
using support::err;
using support::IoError;

namespace {
constexpr std::string_view kAppRegistryLog = "tavro_graph::app_registry";

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return fs::path(v);
}

// `inner` lies under `outer`: outer's components are a leading run of inner's.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

GraphResult<void> write_registration(const fs::path& target, const fs::path& executable,
                                     std::string_view version) {
  const std::string exe = executable.string();
  if (!support::is_valid_utf8(exe))
    return err(GraphError::json("path contains invalid UTF-8 characters"));
  const nlohmann::json document = {{"executable", exe}, {"version", std::string(version)}};
  std::string out;
  write_json_text(out, document, JsonTextOptions{.pretty = true, .escape_slash = false});
  if (auto written = impl::replace_private_file(target, out); !written) {
    return err(GraphError::io_error(std::move(written).error()));
  }
  return support::Ok{};
}
}  // namespace

InstallEnv InstallEnv::from_environment() {
  return InstallEnv{env_path("LOCALAPPDATA"), env_path("ProgramFiles")};
}

fs::path AppRegistry::folder() const {
  return runtime_dir(container_) / "apps";
}
fs::path AppRegistry::registration_path(SuiteApp app) const {
  return folder() / (std::string(text(app)) + ".json");
}
fs::path AppRegistry::alive_path(SuiteApp app) const {
  return folder() / (std::string(text(app)) + ".alive");
}
fs::path AppRegistry::launching_path(SuiteApp app) const {
  return folder() / (std::string(text(app)) + ".launching");
}

support::Result<fs::path, IoError> AppRegistry::current_executable() {
  std::error_code ec;
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(IoError::from_error_code(ec, "current executable"));
  const auto appimage = env_path("APPIMAGE");
  const auto appdir = env_path("APPDIR");
  if (appimage && appdir && appimage->is_absolute() && lies_under(running, *appdir)) {
    struct stat st {};
    if (::lstat(appimage->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *appimage;
  }
  return running;
}

GraphResult<AppPresence> AppRegistry::register_app(SuiteApp app, const fs::path& executable,
                                                   std::string_view version) const {
  if (!executable.is_absolute()) {
    return err(GraphError::io_error(
        IoError{support::IoErrorKind::InvalidInput, EINVAL,
                "app executable must be an absolute path: " + executable.string()}));
  }
  if (auto made = impl::create_private_dirs(folder()); !made)
    return err(GraphError::io_error(std::move(made).error()));
  // The same kind of lock as the writer lock: the kernel frees it when we die.
  auto presence = MigrationLock{alive_path(app)}.acquire(kPresenceWait);
  if (!presence) return err(std::move(presence).error());
  ::unlink(launching_path(app).c_str());
  if (auto written = write_registration(registration_path(app), executable, version); !written) {
    QEV_WARN(kAppRegistryLog)
        .text("app", text(app))
        .msg("AppRegistry: could not write the registration: {}", written.error().text());
  }
  return AppPresence(std::move(presence).value(), app);
}

std::optional<AppRegistration> AppRegistry::read(SuiteApp app) const {
  auto content = impl::read_small_text(registration_path(app), kRegistrationReadLimit);
  if (!content) return std::nullopt;
  return parse_registration(*content);
}

bool AppRegistry::is_running(SuiteApp app) const {
  const fs::path path = alive_path(app);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool running = false;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  } else if (errno == EAGAIN || errno == EACCES) {
    running = true;
  } else {
    const int e = errno;
    QEV_DEBUG(kAppRegistryLog)
        .text("app", text(app))
        .msg("AppRegistry: presence probe failed: {}", std::strerror(e));
  }
  ::close(fd);
  return running;
}

std::vector<fs::path> AppRegistry::install_candidates(SuiteApp app, const InstallEnv& env) {
  std::vector<std::string_view> folders;
  switch (app) {
    case SuiteApp::Gofa:
      folders = {"gofa"};
      break;
    case SuiteApp::Skav:
      folders = {"Skav", "Sk\u00e1v"};
      break;
    case SuiteApp::Tirsk:
      folders = {"tirsk"};
      break;
    case SuiteApp::Core:
      break;
    case SuiteApp::Qev:
      folders = {"Qev", "Q\u00e9v"};
      break;
  }
  const std::string exe = std::string(text(app)) + ".exe";
  std::vector<fs::path> out;
  for (const std::string_view name : folders) {
    if (env.local_app_data) out.push_back(*env.local_app_data / name / exe);
    if (env.program_files) out.push_back(*env.program_files / name / exe);
  }
  return out;
}

bool AppRegistry::is_installed(SuiteApp app) const {
  if (is_running(app)) return true;
  if (auto reg = read(app)) {
    const fs::path exe(reg->executable);
    if (exe.is_absolute() && impl::path_exists(exe)) return true;
  }
  for (const fs::path& candidate : install_candidates(app, InstallEnv::from_environment())) {
    if (impl::path_exists(candidate)) return true;
  }
  return false;
}

}  // namespace tavro::graph
