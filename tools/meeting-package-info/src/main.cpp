// qev-meeting-package-info <package>: opens a meeting package (folder or ZIP
// archive) and prints its meeting id and file name, or the error kind.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qev/meeting_package/package.hpp"

// Exits with 0 for a package that opens, 1 for one that doesn't and 2 for wrong usage. Package
// errors go to standard output like the normal result; only the usage text goes to standard error.
int main(int argc, char** argv) {
  using namespace qev::meeting_package;
  if (argc != 2 || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: qev-meeting-package-info <package folder or archive>\n");
    return 2;
  }
  auto package = MeetingPackage::open(argv[1]);
  if (!package) {
    const PackageError& e = package.error();
    // A string_view need not end in a null byte, so the prints below pass its length with %.*s.
    std::string_view kind = text(e.kind);
    if (e.kind == PackageErrorKind::UnsupportedFormatVersion)
      std::printf("error: %.*s %lld\n", static_cast<int>(kind.size()), kind.data(),
                  static_cast<long long>(e.format_version));
    else if (e.kind == PackageErrorKind::Io)
      std::printf("error: %.*s (%s)\n", static_cast<int>(kind.size()), kind.data(), std::strerror(e.os_error));
    else
      std::printf("error: %.*s\n", static_cast<int>(kind.size()), kind.data());
    return 1;
  }
  // The temporary file name lives until the whole printf call has ended, so its c_str() stays
  // valid.
  std::printf("meeting id: %s\nfile name: %s\n", package.value().meeting_id.c_str(),
              meeting_file_name(package.value().title).c_str());
  return 0;
}
