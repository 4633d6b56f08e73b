// qev-update-install <package> <signature> <version>: run as root through
// pkexec. Installs the package only when it is signed by the release key for
// that version and is this program's package for this architecture.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev/updater/config.hpp"
#include "qev/updater/privileged.hpp"
#include "qev/updater/process.hpp"
#include "qev/updater/transport.hpp"

namespace {

// pkexec names the user who asked; without it the real user is the caller.
bool caller_uid(uid_t& out) {
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr) {
    out = ::getuid();
    return true;
  }
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && at == end && at != text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qev-update-install <package> <signature> <version>\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qev-update-install: must run as root\n");
    return 2;
  }
  qev::updater::PrivilegedSettings settings;
  if (!caller_uid(settings.caller)) {
    std::fprintf(stderr, "qev-update-install: PKEXEC_UID is not a user id\n");
    return 2;
  }
#ifdef QEV_INSTALLER_TEST_PUBKEY
  // The tests' copy only: a key whose secret half nobody keeps.
  settings.pubkey = QEV_INSTALLER_TEST_PUBKEY;
#else
  settings.pubkey = qev::updater::build_release_pubkey();
#endif
  settings.max_package_bytes = qev::updater::build_max_package_bytes();
  settings.run = [](const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    return qev::updater::run_and_wait(args, cwd);
  };
  if (settings.pubkey.empty()) {
    std::fprintf(stderr, "qev-update-install: this build has no release key\n");
    return 1;
  }
  auto done = qev::updater::install_verified_package(argv[1], argv[2], argv[3], settings);
  if (!done) {
    std::fprintf(stderr, "qev-update-install: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
