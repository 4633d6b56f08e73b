#include <cstdio>
#include <span>

#include "entry.hpp"

int main(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  if (auto code = qev::app::print_build_info(args)) return *code;
  std::fputs("Qev: the windows are not built yet. This build answers --build-info:\n", stdout);
  std::fputs(qev::app::build_info_text().c_str(), stdout);
  return 0;
}
