#pragma once
// Paths inside a package: entry names of an archive and the relative paths
// that a manifest names.
#include <string_view>

namespace qev::meeting_package::impl {

// True for an absolute path (a leading "/" or "\", a drive letter) and for a
// path with a ".." component ("/" and "\" both separate components): a path
// that may name something outside the package.
bool leaves_package(std::string_view path);

}  // namespace qev::meeting_package::impl
