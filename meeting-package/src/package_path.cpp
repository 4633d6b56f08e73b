/*
 * Splits a path on both kinds of slash and compares whole components, so "a/../b" leaves the
 * package and "a..b" does not.
 */
#include "package_path.hpp"

namespace qev::meeting_package::impl {

bool leaves_package(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  if (path.size() >= 2 && path[1] == ':') return true;  // a drive letter
  std::size_t start = 0;
  // The end of the text closes the last component, so "a/.." is caught too; start then passes
  // size() and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace qev::meeting_package::impl
