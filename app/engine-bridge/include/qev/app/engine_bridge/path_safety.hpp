#pragma once
// The checks a feature makes before it touches a file the user named: no link
// as the last component, and no credential folders of common tools nor hidden
// entries below a given base folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavro/support/result.hpp"

namespace qev::app::engine_bridge {

enum class PathSafetyError : std::uint8_t { Unresolvable = 0, Link = 1, Sensitive = 2 };
std::string_view text(PathSafetyError e);  // "unresolvable", "link", "sensitive"

// The canonical path, unless the path itself is a symbolic link (Link), cannot
// be resolved (Unresolvable) or is sensitive (Sensitive). A base that cannot be
// resolved is used as given.
tavro::support::Result<std::filesystem::path, PathSafetyError> canonical_safe_path(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& base = std::nullopt);

// Components compared after full Unicode lower-casing: a credential folder
// (".ssh", ".gnupg", ...), one of the pairs microsoft/vault, microsoft/protect,
// microsoft/credentials, .config/gcloud, library/cookies, library/keychains, or,
// for a path below `base`, a component below it that begins with a dot.
bool is_sensitive_path(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace qev::app::engine_bridge
