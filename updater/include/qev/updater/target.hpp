#pragma once
// The updater builder and the built updater: endpoints, program path and the
// update target this build looks for in a release manifest.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/updater/config.hpp"
#include "qev/updater/error.hpp"
#include "qev/updater/manifest.hpp"
#include "qev/updater/semver.hpp"
#include "qev/updater/transport.hpp"
#include "qev/updater/update.hpp"
#include "tavro/support/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace qev::updater {

enum class PackageKind { AppImage, Debian, Rpm, Msi, Nsis, None };

// The installer name used in target names, empty for None.
std::string_view installer_name(PackageKind kind);
// The kind this program was packaged as, fixed when it is built.
PackageKind build_package_kind();
// The bundle-type name of endpoint addresses: "deb", ..., "unknown" for None.
std::string_view bundle_type_name(PackageKind kind);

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
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::optional<std::string> target;
  std::vector<std::string> launch_args;
  VersionComparator version_comparator;
  UpdaterTransport transport;
  std::function<void()> on_before_exit;
  InstallSettings install_settings;

  // Asks the endpoints in order; no update, an update, or the error that ended
  // the check. Changes nothing.
  boost::asio::awaitable<tavro::support::Result<std::optional<Update>, UpdaterError>> check() const;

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
  // Sets a header, replacing every earlier value of that name (names without regard to case).
  UpdaterBuilder& set_header(std::string name, std::string value);
  UpdaterBuilder& launch_args(std::vector<std::string> args) { launch_args_ = std::move(args); return *this; }
  UpdaterBuilder& timeout(std::chrono::milliseconds limit) { timeout_ = limit; return *this; }
  UpdaterBuilder& proxy(std::string url) { proxy_ = std::move(url); return *this; }
  UpdaterBuilder& no_proxy() { no_proxy_ = true; return *this; }
  UpdaterBuilder& version_comparator(VersionComparator c) { comparator_ = std::move(c); return *this; }
  UpdaterBuilder& transport(UpdaterTransport t) { transport_ = std::move(t); return *this; }
  UpdaterBuilder& on_before_exit(std::function<void()> hook) { on_before_exit_ = std::move(hook); return *this; }
  UpdaterBuilder& install_settings(InstallSettings s) { install_settings_ = std::move(s); return *this; }

  // Consumes the builder: its settings move into the updater.
  tavro::support::Result<Updater, UpdaterError> build();

 private:
  std::string app_name_;
  Version current_version_;
  Config config_;
  std::optional<std::vector<Url>> endpoints_;
  std::optional<std::filesystem::path> program_path_;
  HeaderList headers_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> proxy_;
  bool no_proxy_ = false;
  std::optional<std::string> target_;
  std::vector<std::string> launch_args_;
  VersionComparator comparator_;
  UpdaterTransport transport_;
  std::function<void()> on_before_exit_;
  InstallSettings install_settings_;
};

}  // namespace qev::updater
