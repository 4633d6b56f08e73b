#pragma once
// The app registry: each running application of the suite registers where its
// executable is and which version it is in the container's "runtime/apps"
// folder, and holds a lock on its presence file for as long as it runs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro/graph/container.hpp"
#include "tavro/graph/error.hpp"
#include "tavro/graph/migration_lock.hpp"

namespace tavro::graph {

struct AppRegistration {
  std::string executable;
  std::string version;
  bool operator==(const AppRegistration&) const = default;
};

// Holds the presence lock; dropping it releases the lock, and the application
// counts as not running from then on.
class AppPresence {
 public:
  AppPresence(FileLock lock, SuiteApp app) : lock_(std::move(lock)), app_(app) {}
  SuiteApp app() const { return app_; }

 private:
  FileLock lock_;
  SuiteApp app_;
};

// Install folders probed for an application, read from LOCALAPPDATA and
// ProgramFiles when set and not empty.
struct InstallEnv {
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> program_files;
  static InstallEnv from_environment();
};

inline constexpr std::chrono::milliseconds kPresenceWait{500};
// A registration is a path and a version; a larger file is not one.
inline constexpr std::size_t kRegistrationReadLimit = 64 * 1024;

class AppRegistry {
 public:
  explicit AppRegistry(Container container) : container_(std::move(container)) {}

  // The path of the running executable, or the AppImage it runs from.
  static support::Result<std::filesystem::path, support::IoError> current_executable();

  // Takes the presence lock (waiting up to 500 ms) and writes the registration;
  // a registration that cannot be written is only logged.
  GraphResult<AppPresence> register_app(SuiteApp app, const std::filesystem::path& executable,
                                        std::string_view version) const;
  std::optional<AppRegistration> read(SuiteApp app) const;
  bool is_running(SuiteApp app) const;
  bool is_installed(SuiteApp app) const;
  static std::vector<std::filesystem::path> install_candidates(SuiteApp app, const InstallEnv& env);

  std::filesystem::path folder() const;
  std::filesystem::path registration_path(SuiteApp app) const;
  std::filesystem::path alive_path(SuiteApp app) const;
  std::filesystem::path launching_path(SuiteApp app) const;

 private:
  Container container_;
};

// An AppRegistration document: an object with the text members "executable"
// and "version" in any order, other members ignored; anything else is none.
std::optional<AppRegistration> parse_registration(std::string_view text);

}  // namespace tavro::graph
