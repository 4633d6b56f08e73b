/*
 * Turns the compiled-in build constants into text and, when the query argument is present, writes
 * it to a descriptor; an empty result tells the caller to carry on with the normal start.
 */
#include "entry.hpp"

#include <cerrno>
#include <unistd.h>

#include "qev/app/build_config.hpp"

namespace qev::app {

std::string build_info_text() {
  std::string s;
  s += "version=";
  s += build::version;
  s += "\narch=";
  s += build::arch;
  s += "\nos=";
  s += build::os;
  s += "\nidentifier=";
  s += build::identifier;
  s += "\nnative_rtc=";
  s += build::native_rtc ? "true" : "false";
  s += "\n";
  return s;
}

std::optional<int> print_build_info(std::span<const char* const> args, int fd) {
  bool wanted = false;
  for (const char* a : args) {
    if (a != nullptr && std::string_view(a) == "--build-info") {
      wanted = true;
      break;
    }
  }
  if (!wanted) return std::nullopt;
  const std::string text = build_info_text();
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so each pass resumes at `done`: with 100 bytes and
    // 60 taken, the next asks for 40.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No standard output at all counts as written.
      return errno == EBADF ? 0 : 1;
    }
    if (n == 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace qev::app
