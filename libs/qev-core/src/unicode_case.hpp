#pragma once
// Full Unicode case mapping (root locale); ill-formed UTF-8 is repaired first.
#include <string>
#include <string_view>

namespace qev::core::impl {

std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

}  // namespace qev::core::impl
