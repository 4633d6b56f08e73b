/*
 * Decides whether a path may be opened and opens it in the same call, so that the caller gets the
 * resolved path together with what was opened. open_safe_path refuses a link at the path itself,
 * resolves the rest, runs is_sensitive_path on the result and opens that result without following
 * links. The order matters: judged before resolving, a linked parent folder could hide a sensitive
 * target.
 */
#include "qev/app/engine_bridge/path_safety.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "qev/core/unicode_case.hpp"

namespace qev::app::engine_bridge {

namespace fs = std::filesystem;
using tavro::support::err;

namespace {

constexpr std::array<std::string_view, 9> kCredentialFolders = {
    ".ssh", ".aws", ".pki", ".kube", ".gnupg", ".azure", ".netrc", ".docker", ".password-store"};

struct Pair {
  std::string_view first;
  std::string_view second;
};
// Two neighbouring components, in lower case: /home/u/.config/gcloud/x matches, /home/u/gcloud
// does not.
constexpr std::array<Pair, 6> kSensitivePairs = {{{"microsoft", "vault"},
                                                  {"microsoft", "protect"},
                                                  {"microsoft", "credentials"},
                                                  {".config", "gcloud"},
                                                  {"library", "cookies"},
                                                  {"library", "keychains"}}};

// Drops the root and the empty part of a trailing slash: /Home/.SSH/ becomes home, .ssh.
std::vector<std::string> lower_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/") continue;
    out.push_back(core::lower_case_full(text));
  }
  return out;
}

}  // namespace

std::string_view text(PathSafetyError e) {
  switch (e) {
    case PathSafetyError::Unresolvable:
      return "unresolvable";
    case PathSafetyError::Link:
      return "link";
    case PathSafetyError::Sensitive:
      return "sensitive";
  }
  // Reached only by a value outside the enum.
  return "unresolvable";
}

bool is_sensitive_path(const fs::path& path, const std::optional<fs::path>& base) {
  const auto parts = lower_components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (std::find(kCredentialFolders.begin(), kCredentialFolders.end(), parts[i]) !=
        kCredentialFolders.end())
      return true;
    if (i + 1 < parts.size())
      for (const auto& pair : kSensitivePairs)
        if (parts[i] == pair.first && parts[i + 1] == pair.second) return true;
  }
  if (!base) return false;
  // Below the base (compared as given, component by component), a hidden entry is sensitive.
  std::vector<std::string> base_parts;
  for (const auto& part : *base)
    if (!part.empty() && part != "/") base_parts.push_back(part.string());
  std::vector<std::string> raw;
  for (const auto& part : path)
    if (!part.empty() && part != "/") raw.push_back(part.string());
  // A path outside the base, or the base itself, has no entry to judge. Only what follows the base
  // counts: with base /home/u/.work, /home/u/.work/a passes and /home/u/.work/.b is sensitive.
  if (raw.size() <= base_parts.size() ||
      !std::equal(base_parts.begin(), base_parts.end(), raw.begin()))
    return false;
  return std::any_of(raw.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), raw.end(),
                     [](const std::string& c) { return c.starts_with('.'); });
}

tavro::support::Result<SafePath, PathSafetyError> open_safe_path(
    const fs::path& path, const std::optional<fs::path>& base) {
  struct stat st {};
  // lstat looks at the last component alone; links further up are resolved by canonical. A failing
  // lstat is left to canonical to report.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err(PathSafetyError::Link);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return err(PathSafetyError::Unresolvable);
  std::optional<fs::path> canonical_base;
  if (base) {
    fs::path resolved = fs::canonical(*base, ec);
    // A base that cannot be resolved is compared as given.
    canonical_base = ec ? *base : resolved;
  }
  if (is_sensitive_path(canonical, canonical_base)) return err(PathSafetyError::Sensitive);
  // The resolved path holds no link: one met now was put there after the check.
  auto opened = files::open_without_links(canonical);
  if (!opened) {
    // Both codes can mean that a component turned into a link after the resolving; other codes
    // count as unresolvable.
    const int code = opened.error().io.code;
    return err(code == ELOOP || code == ENOTDIR ? PathSafetyError::Link
                                                : PathSafetyError::Unresolvable);
  }
  return SafePath{canonical, std::move(opened).value()};
}

}  // namespace qev::app::engine_bridge
