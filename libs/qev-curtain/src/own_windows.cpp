// The program's own windows, as the display server lists them.
#include "qev/curtain/own_windows.hpp"

#include "qev/capture/exclusion.hpp"

namespace qev::curtain {

bool collect_own_windows(std::vector<std::pair<std::uint64_t, bool>>& list) {
  auto own = capture::own_top_level_windows();
  if (!own) return false;
  for (const auto& w : *own) list.emplace_back(w.handle, w.visible);
  return true;
}

}  // namespace qev::curtain
