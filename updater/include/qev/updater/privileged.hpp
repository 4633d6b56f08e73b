#pragma once
// The steps of the privileged installer and of the update helper, as
// functions so that tests run them without root.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qev/updater/install.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

// The Debian architecture this program is built for ("amd64", ...).
std::string build_deb_arch();

struct PrivilegedSettings {
  // The release key, as the configuration's `pubkey` writes it.
  std::string pubkey;
  std::string package_name = "qev";
  std::string architecture = build_deb_arch();
  // Where the installer's own copy of the package is made.
  std::filesystem::path work_root = "/var/tmp";
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  std::uint64_t max_package_bytes = 0;
  // Who asked for the installation; the files must lie in a folder of this
  // user's own (0700) and belong to this user or to root.
  uid_t caller = ::getuid();
  // Runs the package manager: argument vector and working folder; its exit status.
  std::function<tavro::support::Result<int, std::string>(const std::vector<std::string>&,
                                                         const std::filesystem::path&)>
      run;
};

// Reads the package and its signature only from the caller's private staging
// folder (opened without following links, each file checked on its
// descriptor before a byte is read, at most the package limit), copies the
// package into a folder of its own (so nobody can swap it after
// the checks), verifies the signature and the signed version under the release
// key, checks the package's name and architecture with dpkg-deb, and installs
// it with apt-get so that new dependencies resolve. The copy is removed.
tavro::support::Result<void, std::string> install_verified_package(
    const std::filesystem::path& package, const std::filesystem::path& signature,
    const std::string& version, const PrivilegedSettings& settings);

// The update helper's work once its arguments are read: wait for the program
// to end, run the privileged installer through the runner, remove the folder
// after a success, and start the program again (with the failure flag after a
// failure or a refused prompt). The exit status of the helper.
int run_update_helper(const HelperRequest& request, std::chrono::milliseconds exit_wait);

}  // namespace qev::updater
