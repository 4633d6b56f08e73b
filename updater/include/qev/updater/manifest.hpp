#pragma once
// The release manifest an update endpoint answers with, in its static shape
// (one entry per target under `platforms`) or its dynamic one (a top-level
// `url` and `signature`).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qev/updater/error.hpp"
#include "qev/updater/semver.hpp"
#include "qev/updater/url.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

struct ReleaseManifestPlatform {
  Url url;
  std::string signature;
  bool operator==(const ReleaseManifestPlatform&) const = default;
};

struct StaticPlatforms {
  std::map<std::string, ReleaseManifestPlatform> platforms;
  bool operator==(const StaticPlatforms&) const = default;
};

using RemoteReleaseData = std::variant<ReleaseManifestPlatform, StaticPlatforms>;  // Dynamic, Static

struct RemoteRelease {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // checked RFC 3339, kept as given
  RemoteReleaseData data;

  // Reads a manifest from JSON text; a failure is the updater's JSON error.
  static tavro::support::Result<RemoteRelease, UpdaterError> read(std::string_view json_text);

  tavro::support::Result<Url, UpdaterError> download_url(std::string_view target) const;
  tavro::support::Result<std::string, UpdaterError> signature(std::string_view target) const;
};

// The debug form the check logs after a successful read.
std::string debug_form(const RemoteRelease& release);

}  // namespace qev::updater
