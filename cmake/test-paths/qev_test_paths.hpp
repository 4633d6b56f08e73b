#pragma once
// Files of the checkout and of the build folder that tests open or run, by
// their path relative to that folder (see qev_test_path in QevLibrary.cmake).
#include <string>

namespace qev::test_paths {
std::string source(const char* relative);
std::string build(const char* relative);
}  // namespace qev::test_paths
