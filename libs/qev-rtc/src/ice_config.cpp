#include "qev/rtc/ice_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro/support/text.hpp"

namespace qev::rtc {

std::string display(const IceConfigError& error) {
  switch (error.kind) {
    case IceConfigErrorKind::ForcedRelayInvalid:
      return fmt::format("TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: {}",
                         core::text(error.cause));
    case IceConfigErrorKind::BadStunUrl:
      return fmt::format("STUN-Server {} ist keine gültige stun:- oder stuns:-Adresse.",
                         error.position + 1);
    case IceConfigErrorKind::TooManyStunServers:
      return fmt::format("Es sind höchstens {} STUN-Server erlaubt.", kMaxStunServers);
    case IceConfigErrorKind::SecureStunUrl:
      return fmt::format(
          "STUN-Server {} ist eine stuns:-Adresse. Qev unterstützt nur stun:-Adressen.",
          error.position + 1);
  }
  return {};
}

bool validate_stun_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (scheme != "stun" && scheme != "stuns") return false;
  if (url.size() > kMaxStunUrlBytes) return false;
  for (std::size_t pos = 0; pos < url.size();) {
    const auto cp = tavro::support::next_code_point(url, pos);
    if (!cp) return false;
    if (tavro::support::is_white_space(*cp) || *cp <= 31 || (*cp >= 127 && *cp <= 159)) return false;
  }
  return core::parse_ice_authority(url.substr(colon + 1));
}

IceConfig IceConfig::for_stage(const IceConfig& config, bool relay_stage) {
  if (!relay_stage && !config.relay_only) return IceConfig{config.stun_urls, std::nullopt, false};
  return config;
}

IceConfig IceConfig::starting_at(IceConfig config, std::uint64_t attempt) {
  auto& urls = config.stun_urls;
  if (!urls.empty())
    std::rotate(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(attempt % urls.size()),
                urls.end());
  return config;
}

std::vector<IceServerEntry> ice_server_entries(const IceConfig& config) {
  std::vector<IceServerEntry> entries;
  if (!config.stun_urls.empty()) entries.push_back({config.stun_urls, std::nullopt});
  if (config.turn)
    entries.push_back({{config.turn->url}, IceCredentials{config.turn->username, config.turn->credential}});
  return entries;
}

}  // namespace qev::rtc
