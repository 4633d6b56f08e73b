#pragma once
// The checks a feature makes before it touches a file the user named: no link
// as the last component, and no credential folders of common tools nor hidden
// entries below a given base folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "qev/files/offer_source.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::engine_bridge {

enum class PathSafetyError : std::uint8_t { Unresolvable = 0, Link = 1, Sensitive = 2 };
std::string_view text(PathSafetyError e);  // "unresolvable", "link", "sensitive"

// A checked path held open: whatever later reads it reads the object that
// was checked, even once the path has been swapped for a link.
struct SafePath {
  std::filesystem::path canonical;
  std::shared_ptr<const files::OpenedFile> file;
};

// The canonical path, opened from "/" one component at a time without
// following a link, unless the path itself is a symbolic link (Link), cannot
// be resolved or opened (Unresolvable), is sensitive (Sensitive), or became a
// link somewhere on its way between the check and the open (Link). A base
// that cannot be resolved is used as given.
tavro::support::Result<SafePath, PathSafetyError> open_safe_path(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& base = std::nullopt);

// Components compared after full Unicode lower-casing: a credential folder
// (".ssh", ".gnupg", ...), one of the pairs microsoft/vault, microsoft/protect,
// microsoft/credentials, .config/gcloud, library/cookies, library/keychains, or,
// for a path below `base`, a component below it that begins with a dot.
bool is_sensitive_path(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace qev::app::engine_bridge
