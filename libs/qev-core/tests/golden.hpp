#pragma once
// The golden documents of tests/golden, read whole.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qev::core::test {

inline std::string golden(std::string_view name) {
  std::ifstream in(std::string(QEV_CORE_GOLDEN_DIR) + "/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qev::core::test
