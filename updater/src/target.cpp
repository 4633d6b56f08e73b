/*
 * Settles what the updater runs as and which release entry it takes. UpdaterBuilder gathers
 * settings, and build checks them and moves them into an Updater. select_platform then looks up a
 * release entry by explicit target or by names made from system, architecture and package kind.
 * Architecture and own package kind are fixed at compile time.
 */
#include "qev/updater/target.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "log_target.hpp"
#include "qev/log/log.hpp"

namespace qev::updater {

using tavro::support::err;

using impl::kLog;

// None maps to an empty string, which select_platform reads as having no installer-specific name
// to try.
std::string_view installer_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Debian: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
    case PackageKind::None: return "";
  }
  return "";
}

// Without the Debian define a build reports None, so endpoint addresses carry \"unknown\" as
// bundle type.
PackageKind build_package_kind() {
#if defined(QEV_PACKAGE_KIND_DEBIAN)
  return PackageKind::Debian;
#else
  return PackageKind::None;
#endif
}

std::string_view bundle_type_name(PackageKind kind) {
  return kind == PackageKind::None ? "unknown" : installer_name(kind);
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#else
#error "unsupported architecture"
#endif
}

UpdaterBuilder::UpdaterBuilder(std::string app_name, Version current_version, Config config)
    : app_name_(std::move(app_name)), current_version_(std::move(current_version)), config_(std::move(config)) {}

UpdaterBuilder& UpdaterBuilder::set_header(std::string name, std::string value) {
  // Header names ignore case, so setting \"accept\" drops an earlier \"Accept\" instead of sending
  // both. The size test must precede std::equal, which reads name.size() characters from the
  // stored name.
  std::erase_if(headers_, [&](const auto& h) {
    return h.first.size() == name.size() && std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
             // std::tolower is undefined for negative values, hence the casts for bytes above 127.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Moves the members out, so a builder yields one Updater and is not to be reused afterwards.
tavro::support::Result<Updater, UpdaterError> UpdaterBuilder::build() {
  // Endpoints set on the builder replace the configured ones altogether; an empty list set there
  // gives NoEndpoints, not a fallback. The configured list is copied here, before config_ is moved
  // away below.
  std::vector<Url> endpoints = endpoints_ ? std::move(*endpoints_) : config_.endpoints;
  if (endpoints.empty()) return err(UpdaterError::plain(UpdaterErrorKind::NoEndpoints));
  std::filesystem::path program;
  if (program_path_) {
    program = std::move(*program_path_);
  } else {
    std::error_code ec;
    // On Linux this link names the running executable.
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(UpdaterError::wrap(UpdaterErrorKind::Io, ec.message()));
  }
  // A bare file name such as \"qev\" has no folder part and is refused.
  if (!program.has_parent_path()) return err(UpdaterError::plain(UpdaterErrorKind::NoExtractPath));
  Updater u;
  u.app_name = std::move(app_name_);
  u.current_version = std::move(current_version_);
  u.config = std::move(config_);
  u.endpoints = std::move(endpoints);
  u.arch = std::string(build_arch());
  // Has to be taken before program is moved in the next statement.
  u.program_folder = program.parent_path();
  u.program_path = std::move(program);
  u.headers = std::move(headers_);
  u.timeout = timeout_;
  u.proxy = std::move(proxy_);
  u.no_proxy = no_proxy_;
  u.target = std::move(target_);
  u.launch_args = std::move(launch_args_);
  u.version_comparator = std::move(comparator_);
  u.transport = std::move(transport_);
  u.on_before_exit = std::move(on_before_exit_);
  u.install_settings = std::move(install_settings_);
  return u;
}

tavro::support::Result<ReleaseManifestPlatform, UpdaterError> Updater::select_platform(const RemoteRelease& release,
                                                                                       PackageKind kind) const {
  // An entry counts only when both its address and its signature are found.
  auto entry = [&](std::string_view name) -> tavro::support::Result<ReleaseManifestPlatform, UpdaterError> {
    auto url = release.download_url(name);
    if (!url) return err(std::move(url).error());
    auto signature = release.signature(name);
    if (!signature) return err(std::move(signature).error());
    return ReleaseManifestPlatform{std::move(*url), std::move(*signature)};
  };
  // An explicit target is final: its own error is returned and no other name is tried.
  if (target) return entry(*target);
  // The most specific name goes first: for a Debian package on x86_64 linux-x86_64-deb, then
  // linux-x86_64. Errors of single candidates are dropped, and the final error lists the names
  // tried.
  std::vector<std::string> candidates;
  if (auto installer = installer_name(kind); !installer.empty())
    candidates.push_back(std::string(kTargetOs) + "-" + arch + "-" + std::string(installer));
  candidates.push_back(std::string(kTargetOs) + "-" + arch);
  for (const auto& candidate : candidates) {
    QEV_DEBUG(kLog).text("target", candidate).msg("Searching for updater target '{}' in release data", candidate);
    if (auto found = entry(candidate)) return std::move(*found);
  }
  return err(UpdaterError::no_fallback(std::move(candidates)));
}

}  // namespace qev::updater
