/*
 * Works out which applications a list covers by joining a fixed built-in table with the entries
 * the list stores. Adding, removing and comparing go through one matching rule, which folds ASCII
 * case and, on Linux, ignores a trailing ".desktop". The JSON helpers turn an entry into an object
 * and read it back from more than one shape, giving nothing for input they can't use.
 */
#include "qev/core/curtain_list.hpp"

#include <algorithm>
#include <array>

#include "ascii.hpp"

namespace qev::core {

namespace {

using impl::equals_ignoring_ascii_case;

constexpr std::array<BuiltinCurtainApp, 19> kBuiltinApps = {{
    {Os::Macos, "com.apple.MobileSMS", "Messages"},
    {Os::Macos, "com.apple.keychainaccess", "Keychain Access"},
    {Os::Macos, "com.1password.1password", "1Password"},
    {Os::Macos, "com.agilebits.onepassword7", "1Password 7"},
    {Os::Macos, "com.apple.notificationcenterui", "Notification Center"},
    {Os::Macos, "org.telegram.desktop", "Telegram"},
    {Os::Macos, "ru.keepcoder.Telegram", "Telegram"},
    {Os::Windows, "1Password.exe", "1Password"},
    {Os::Windows, "Bitwarden.exe", "Bitwarden"},
    {Os::Windows, "KeePassXC.exe", "KeePassXC"},
    {Os::Windows, "Telegram.exe", "Telegram"},
    {Os::Windows, "Signal.exe", "Signal"},
    {Os::Windows, "ShellExperienceHost.exe", "Windows Shell Experience Host"},
    {Os::Linux, "org.keepassxc.KeePassXC", "KeePassXC"},
    {Os::Linux, "com.bitwarden.desktop", "Bitwarden"},
    {Os::Linux, "org.telegram.desktop", "Telegram"},
    {Os::Linux, "org.signal.Signal", "Signal"},
    {Os::Linux, "org.gnome.seahorse.Application", "Passwords and Keys"},
    {Os::Linux, "org.kde.kwalletmanager", "KWalletManager"},
}};

// Indexed by the numeric value of Os, and parse_os casts the index back, so the order here must
// follow the enumerators.
constexpr std::array<std::string_view, 3> kOsNames = {"macos", "windows", "linux"};

// Takes the name as a string or as the key of a one-member object whose value is null, so "linux"
// and {"linux": null} read the same.
std::optional<Os> os_from_json(const nlohmann::json& value) {
  if (value.is_string()) return parse_os(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin()->is_null())
    return parse_os(value.begin().key());
  return std::nullopt;
}

}  // namespace

const std::span<const BuiltinCurtainApp> BUILTIN_CURTAIN_APPS{kBuiltinApps};

std::string_view text(Os os) { return kOsNames[static_cast<std::size_t>(os)]; }

std::optional<Os> parse_os(std::string_view text) {
  for (std::size_t i = 0; i < kOsNames.size(); ++i)
    if (kOsNames[i] == text) return static_cast<Os>(i);
  return std::nullopt;
}

nlohmann::ordered_json to_json(const AppIdentity& app) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["os"] = text(app.os);
  out["id"] = app.id;
  return out;
}

std::optional<AppIdentity> app_identity_from_json(const nlohmann::json& value) {
  const nlohmann::json* os_value = nullptr;
  const nlohmann::json* id_value = nullptr;
  if (value.is_object()) {
    const auto os_it = value.find("os");
    const auto id_it = value.find("id");
    if (os_it == value.end() || id_it == value.end()) return std::nullopt;
    os_value = &*os_it;
    id_value = &*id_it;
  } else if (value.is_array() && value.size() == 2) {
    // The array form is positional: the system comes first, then the id, the reverse of the member
    // order in the AppIdentity built below.
    os_value = &value[0];
    id_value = &value[1];
  } else {
    return std::nullopt;
  }
  const auto os = os_from_json(*os_value);
  if (!os || !id_value->is_string()) return std::nullopt;
  return AppIdentity{id_value->get<std::string>(), *os};
}

// The strict size test keeps a text that is nothing but the suffix, so the result is never empty
// unless the text was. One suffix is removed at most: "a.desktop.desktop" gives "a.desktop".
std::string_view strip_suffix_ignore_ascii_case(std::string_view suffix, std::string_view text) {
  if (text.size() > suffix.size() &&
      equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix))
    return text.substr(0, text.size() - suffix.size());
  return text;
}

// On Linux "org.telegram.desktop" and "Org.Telegram" match, since both reduce to "org.telegram"
// apart from case; on other systems they differ.
bool app_identity_matches(Os os, std::string_view a, std::string_view b) {
  if (os == Os::Linux) {
    a = strip_suffix_ignore_ascii_case(".desktop", a);
    b = strip_suffix_ignore_ascii_case(".desktop", b);
  }
  return equals_ignoring_ascii_case(a, b);
}

// Must fold exactly as app_identity_matches does, so that two ids of one system share a key
// precisely when they match.
std::string app_identity_key(Os os, std::string_view id) {
  if (os == Os::Linux) id = strip_suffix_ignore_ascii_case(".desktop", id);
  std::string key(id);
  for (char& c : key) c = impl::ascii_lower(c);
  return key;
}

// Returns false and leaves the list alone when a built-in or stored entry of the same system
// already matches.
bool CurtainList::add_app(AppIdentity app) {
  for (const auto& builtin : kBuiltinApps)
    if (builtin.os == app.os && app_identity_matches(app.os, builtin.id, app.id)) return false;
  for (const auto& entry : entries_)
    if (entry.os == app.os && app_identity_matches(app.os, entry.id, app.id)) return false;
  entries_.push_back(std::move(app));
  return true;
}

// Searches the stored entries only, so a built-in application stays covered.
void CurtainList::remove_app(const AppIdentity& app) {
  std::erase_if(entries_, [&](const AppIdentity& entry) {
    return entry.os == app.os && app_identity_matches(app.os, entry.id, app.id);
  });
}

std::vector<AppIdentity> CurtainList::covered_apps(Os os) const {
  std::vector<AppIdentity> out;
  for (const auto& builtin : kBuiltinApps)
    if (builtin.os == os) out.push_back(AppIdentity{std::string(builtin.id), os});
  for (const auto& entry : entries_)
    if (entry.os == os) out.push_back(entry);
  return out;
}

}  // namespace qev::core
