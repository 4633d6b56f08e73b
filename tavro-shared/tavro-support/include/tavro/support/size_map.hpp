#pragma once
// The small state file of window sizes: {"name":{"width":w,"height":h},...}.
#include <filesystem>
#include <map>
#include <string>

#include "tavro/support/atomic_file.hpp"
#include "tavro/support/result.hpp"

namespace tavro::support {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
using SizeMap = std::map<std::string, Size>;

// Far above what one entry per monitor needs; a larger file is refused unread.
inline constexpr std::uint64_t kMaxSizeFileBytes = 256 * 1024;

// A missing file is an empty map.
Result<SizeMap, IoError> load_size_map(const std::filesystem::path& path);
Result<SizeMap, IoError> parse_size_map(std::string_view bytes);
std::string format_size_map(const SizeMap& map);
// Creates the folder, writes compact JSON atomically.
Result<void, IoError> save_size_map(const std::filesystem::path& path, const SizeMap& map);

}  // namespace tavro::support
