#pragma once
// The updater configuration: the "updater" section of the built-in plugin
// configuration, read once at start, and the signed-update-channel test.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/updater/error.hpp"
#include "qev/updater/url.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

enum class WindowsUpdateInstallMode { BasicUi = 0, Quiet = 1, Passive = 2 };

struct WindowsConfig {
  std::vector<std::string> installerArgs;
  WindowsUpdateInstallMode installMode = WindowsUpdateInstallMode::Passive;
  bool operator==(const WindowsConfig&) const = default;
};

struct Config {
  bool dangerousInsecureTransportProtocol = false;
  bool dangerousAcceptInvalidCerts = false;
  bool dangerousAcceptInvalidHostnames = false;
  std::vector<Url> endpoints;
  std::string pubkey;
  bool requireSignedVersion = false;
  bool allowDowngrades = false;
  std::optional<WindowsConfig> windows;
  bool operator==(const Config&) const = default;
};

// Reads the section's JSON text strictly (members given twice, also under both
// names, are refused), then applies the https rule.
tavro::support::Result<Config, UpdaterError> read_config(std::string_view json_text);

// The build's release channel: the application identifier and the one default
// endpoint (placeholders unfilled) that a signed build ships with.
struct ReleaseChannel {
  std::string release_identifier;
  std::string default_endpoint;
};

// The channel every release build ships; the key itself is a deployment setting.
ReleaseChannel default_release_channel();

// The release key this program was built with (the build setting
// QEV_UPDATE_PUBKEY, in the configuration's `pubkey` form); empty when none.
std::string build_release_pubkey();

bool is_default_endpoint_list(const nlohmann::json& endpoints, const ReleaseChannel& channel);

// True when this build carries the signed update channel. `plugins` is the
// plugin section of the application configuration. Never fails.
bool signed_update_channel(std::string_view app_identifier, const nlohmann::json& plugins,
                           bool real_devices_disabled, const ReleaseChannel& channel);

}  // namespace qev::updater
