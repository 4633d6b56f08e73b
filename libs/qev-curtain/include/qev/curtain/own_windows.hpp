#pragma once
// The program's own top-level windows, for the curtain's enforcer.
#include <cstdint>
#include <utility>
#include <vector>

namespace qev::curtain {

// Appends (window, visible) for every top-level window of this process;
// false when the windows cannot be listed.
bool collect_own_windows(std::vector<std::pair<std::uint64_t, bool>>& list);

}  // namespace qev::curtain
