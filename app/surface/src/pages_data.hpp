#pragma once
// The generated table of embedded pages (pages_data.cpp, from web/).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qev::app::surface::pages {
struct Embedded {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};
extern const Embedded kPages[];
extern const std::size_t kPageCount;
}  // namespace qev::app::surface::pages
