#pragma once
// An announced update: the release's metadata with everything its download
// and installation need, as the check hands it out.
//
// The updater library: errors, configuration and the signed-channel test, the release manifest,
// SemVer, the update target, minisign verification with the signed-version rule, the check and the
// download into a private file under a size ceiling (both under total time limits), and installing
// a Debian package. Installation: the package goes into a private update folder, then
// `qev-update-helper` waits for the program to end, runs `qev-update-install` through `pkexec`
// (polkit `auth_admin_keep`) and starts the program again, with `--update-failed` after a failed or
// refused installation. `qev-update-install` verifies the signature again under the built-in
// release key, checks the package's name and architecture with `dpkg-deb` and installs it with
// `apt-get`. `tools/update-verify` checks a package by hand; `tools/update-check` runs a check and
// a download against a configuration file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qev/updater/config.hpp"
#include "qev/updater/error.hpp"
#include "qev/updater/install.hpp"
#include "qev/updater/manifest.hpp"
#include "qev/updater/package.hpp"
#include "qev/updater/semver.hpp"
#include "qev/updater/transport.hpp"
#include "qev/updater/url.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

// Request headers; a name may carry several values.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Whether a release counts as an update, in place of "newer than running".
using VersionComparator = std::function<bool(const Version& current, const RemoteRelease& release)>;

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  std::string target;
  Url download_url;
  std::string signature;
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  Config config;
  // Installation settings.
  std::string app_name;
  std::filesystem::path program_path;
  std::filesystem::path program_folder;
  std::vector<std::string> launch_args;
  UpdaterTransport transport;
  bool restart_after_install = true;
  // The application's clean-up, run once the helper has started.
  std::function<void()> on_before_exit;
  InstallSettings install_settings;

  // Called for every chunk before it is kept, with its size and the announced total.
  using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
  // Called once when the body has ended, before the verification.
  using OnFinish = std::function<void()>;

  // Fetches the package into a private file and verifies its signature;
  // the package only leaves when it verified.
  boost::asio::awaitable<tavro::support::Result<DownloadedPackage, UpdaterError>> download(OnChunk on_chunk,
                                                                                          OnFinish on_finish) const;

  // Writes the package and its signature into a new private folder, starts
  // the update helper, runs the before-exit hook and ends the process with
  // code 0 (unless the settings' exit function returns). Returns only a failure
  // before the helper started, or after a test's exit function.
  tavro::support::Result<void, UpdaterError> install(const DownloadedPackage& package) const;
};

// The version text of endpoint addresses: control bytes, DEL, "+" and every
// byte from 0x80 written as %XX.
std::string percent_encode_version(std::string_view version_text);
// Fills the placeholders of one endpoint and parses the result.
tavro::support::Result<Url, UpdaterError> endpoint_address(const Url& endpoint, std::string_view version_text,
                                                          std::string_view target, std::string_view arch,
                                                          std::string_view bundle_type);

}  // namespace qev::updater
