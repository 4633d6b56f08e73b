#include "qev/updater/config.hpp"

#include <array>
#include <span>

#include "json_error.hpp"
#include "read_text.hpp"
#include "tavro/support/json_reader.hpp"
#include "tavro/support/text.hpp"

namespace qev::updater {

using tavro::support::err;
using tavro::support::PullReader;
using tavro::support::RecordShape;

namespace {

// Main names first (also the positional order), then the second names.
constexpr std::array<std::string_view, 13> kConfigKeys = {"dangerousInsecureTransportProtocol",
                                                          "dangerousAcceptInvalidCerts",
                                                          "dangerousAcceptInvalidHostnames",
                                                          "endpoints",
                                                          "pubkey",
                                                          "requireSignedVersion",
                                                          "allowDowngrades",
                                                          "windows",
                                                          "dangerous-insecure-transport-protocol",
                                                          "dangerous-accept-invalid-certs",
                                                          "dangerous-accept-invalid-hostnames",
                                                          "require-signed-version",
                                                          "allow-downgrades"};
constexpr std::span<const std::string_view> kConfigMain(kConfigKeys.data(), 8);
// Field of each key of kConfigKeys.
constexpr std::array<std::size_t, 13> kConfigField = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 5, 6};
constexpr std::array<bool, 8> kAllRequired = {true, true, true, true, true, true, true, true};

constexpr std::array<std::string_view, 4> kWindowsKeys = {"installerArgs", "installMode",
                                                          "installer-args", "install-mode"};
constexpr std::span<const std::string_view> kWindowsMain(kWindowsKeys.data(), 2);
constexpr std::array<bool, 2> kWindowsPositional{};
constexpr std::array<std::string_view, 3> kInstallModes = {"basicUi", "quiet", "passive"};

// Reads a record whose fields may come under two names; `field_of` maps a key
// index to its field. A field met twice fails, named by its main name.
template <std::size_t K, class Read>
std::uint32_t read_aliased(PullReader& r, std::string_view expecting, std::string_view positional,
                           const std::array<std::string_view, K>& keys,
                           const std::array<std::size_t, K>& field_of,
                           std::span<const std::string_view> main,
                           std::span<const bool> positional_required, Read&& read_field) {
  std::uint32_t seen = 0;
  if (r.peek() == '[') {
    RecordShape shape{expecting, positional, main, positional_required};
    r.read_record(shape, [&](std::size_t i) {
      seen |= 1u << i;
      read_field(i);
    });
    return seen;
  }
  static constexpr std::array<bool, K> kNone{};
  RecordShape shape{expecting, positional, keys, kNone, {}, true};
  r.read_record(shape, [&](std::size_t i) {
    std::size_t f = field_of[i];
    if (seen & (1u << f)) r.data(fmt::format("duplicate field `{}`", main[f]));
    seen |= 1u << f;
    read_field(f);
  });
  return seen;
}

bool read_flag(PullReader& r) {
  int c = r.peek();
  if (c != 't' && c != 'f') r.invalid_type("a boolean");
  return r.read_bool();
}

using impl::read_text;

WindowsConfig read_windows(PullReader& r) {
  WindowsConfig w;
  static constexpr std::array<std::size_t, 4> kField = {0, 1, 0, 1};
  read_aliased(r, "struct WindowsConfig", "struct WindowsConfig with 2 elements", kWindowsKeys,
               kField, kWindowsMain, kWindowsPositional, [&](std::size_t f) {
                 if (f == 0) {
                   r.read_sequence([&] { w.installerArgs.push_back(read_text(r)); });
                 } else {
                   w.installMode =
                       static_cast<WindowsUpdateInstallMode>(r.read_unit_variant(kInstallModes));
                 }
               });
  return w;
}

Config read_config_record(PullReader& r) {
  Config c;
  bool* flags[8] = {&c.dangerousInsecureTransportProtocol,
                    &c.dangerousAcceptInvalidCerts,
                    &c.dangerousAcceptInvalidHostnames,
                    nullptr,
                    nullptr,
                    &c.requireSignedVersion,
                    &c.allowDowngrades,
                    nullptr};
  std::uint32_t seen =
      read_aliased(r, "struct Config", "struct Config with 8 elements", kConfigKeys, kConfigField,
                   kConfigMain, kAllRequired, [&](std::size_t f) {
                     if (flags[f]) {
                       *flags[f] = read_flag(r);
                     } else if (f == 3) {
                       r.read_sequence([&] {
                         auto url = parse_absolute_url(read_text(r));
                         if (!url) r.data(url.error());
                         c.endpoints.push_back(std::move(*url));
                       });
                     } else if (f == 4) {
                       c.pubkey = read_text(r);
                     } else if (!r.take_null()) {
                       c.windows = read_windows(r);
                     }
                   });
  if (!(seen & (1u << 4))) r.data("missing field `pubkey`");
  return c;
}

}  // namespace

tavro::support::Result<Config, UpdaterError> read_config(std::string_view json_text) {
  auto read = tavro::support::run_reader<Config>(json_text, read_config_record);
  if (!read) return err(impl::from_json_error(read.error()));
  Config c = std::move(*read);
  if (!c.dangerousInsecureTransportProtocol)
    for (const auto& e : c.endpoints)
      if (e.scheme != "https") return err(UpdaterError::plain(UpdaterErrorKind::InsecureEndpoint));
  return c;
}

ReleaseChannel default_release_channel() {
  return {"app.qev.desktop", "https://updates.qev.app/desktop/{{target}}-{{arch}}/latest.json"};
}

std::string build_release_pubkey() { return QEV_UPDATE_PUBKEY; }

bool is_default_endpoint_list(const nlohmann::json& endpoints, const ReleaseChannel& channel) {
  return endpoints.is_array() && endpoints.size() == 1 && endpoints[0].is_string() &&
         endpoints[0].get_ref<const std::string&>() == channel.default_endpoint;
}

bool signed_update_channel(std::string_view app_identifier, const nlohmann::json& plugins,
                           bool real_devices_disabled, const ReleaseChannel& channel) {
  if (real_devices_disabled) return false;
  if (app_identifier != channel.release_identifier) return false;
  if (!plugins.is_object()) return false;
  auto section = plugins.find("updater");
  if (section == plugins.end() || !section->is_object()) return false;
  auto key = section->find("pubkey");
  if (key == section->end() || !key->is_string()) return false;
  if (tavro::support::trim_white_space(key->get_ref<const std::string&>()).empty()) return false;
  auto require = section->find("requireSignedVersion");
  if (require == section->end() || !require->is_boolean() || !require->get<bool>()) return false;
  auto endpoints = section->find("endpoints");
  return endpoints != section->end() && is_default_endpoint_list(*endpoints, channel);
}

}  // namespace qev::updater
