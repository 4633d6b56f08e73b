#pragma once
// The updater builder and the built updater: endpoints, program path and the
// update target this build looks for in a release manifest.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/updater/config.hpp"
#include "qev/updater/error.hpp"
#include "qev/updater/manifest.hpp"
#include "qev/updater/semver.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

enum class PackageKind { AppImage, Debian, Rpm, Msi, Nsis, None };

// The installer name used in target names, empty for None.
std::string_view installer_name(PackageKind kind);
// The kind this program was packaged as, fixed when it is built.
PackageKind build_package_kind();

inline constexpr std::string_view kTargetOs = "linux";
// The architecture this program is compiled for: "x86", "x86_64", "arm" or "aarch64".
std::string_view build_arch();

struct Updater {
  std::string app_name;
  Version current_version;
  Config config;
  std::vector<Url> endpoints;  // never empty
  std::string arch;
  std::filesystem::path program_path;
  std::filesystem::path program_folder;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> target;
  std::vector<std::string> launch_args;

  // The chosen platform entry's download address and signature text.
  tavro::support::Result<ReleaseManifestPlatform, UpdaterError> select_platform(const RemoteRelease& release,
                                                                                PackageKind kind) const;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::string app_name, Version current_version, Config config);

  UpdaterBuilder& endpoints(std::vector<Url> list) { endpoints_ = std::move(list); return *this; }
  UpdaterBuilder& program_path(std::filesystem::path path) { program_path_ = std::move(path); return *this; }
  UpdaterBuilder& target(std::string name) { target_ = std::move(name); return *this; }
  UpdaterBuilder& header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  UpdaterBuilder& launch_args(std::vector<std::string> args) { launch_args_ = std::move(args); return *this; }

  // Consumes the builder: its settings move into the updater.
  tavro::support::Result<Updater, UpdaterError> build();

 private:
  std::string app_name_;
  Version current_version_;
  Config config_;
  std::optional<std::vector<Url>> endpoints_;
  std::optional<std::filesystem::path> program_path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> target_;
  std::vector<std::string> launch_args_;
};

}  // namespace qev::updater
