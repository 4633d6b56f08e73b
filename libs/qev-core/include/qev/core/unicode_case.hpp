#pragma once
// Full Unicode lower-casing (root locale) for callers outside this library;
// ill-formed UTF-8 is repaired first.
#include <string>
#include <string_view>

namespace qev::core {

std::string lower_case_full(std::string_view text);

}  // namespace qev::core
