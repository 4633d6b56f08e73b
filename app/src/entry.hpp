#pragma once
// The process entry: answers the build-information query or starts the program.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qev::app {

// The five lines "version=", "arch=", "os=", "identifier=", "native_rtc=".
std::string build_info_text();

// Empty when no argument is exactly "--build-info"; otherwise writes the lines
// to `fd` in one go and gives 0, or 1 when the write failed.
std::optional<int> print_build_info(std::span<const char* const> args, int fd = 1);

}  // namespace qev::app
