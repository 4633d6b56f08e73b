#pragma once
// The installation of a verified package on Linux: a Debian package handed to
// the update helper, which waits for this process to end, installs the package
// through the privileged installer and starts the program again.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::updater {

// Where the helper programs are installed, fixed when the program is built.
std::filesystem::path build_update_helper();
std::filesystem::path build_update_installer();

struct InstallSettings {
  std::filesystem::path helper = build_update_helper();
  // Asks for the administrator's consent and runs `installer` as root.
  std::filesystem::path runner = "/usr/bin/pkexec";
  std::filesystem::path installer = build_update_installer();
  // Where the update folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_folder;
  // Ends the process once the helper runs (`_exit` unless set); tests record the code.
  std::function<void(int)> exit_process;
};

// The flag the relaunched program gets after a failed or refused installation.
inline constexpr std::string_view kUpdateFailedFlag = "--update-failed";

// A Debian binary package: an ar archive whose first member is debian-binary.
bool is_debian_package(std::span<const std::uint8_t> bytes);

struct HelperRequest {
  pid_t wait_pid = 0;
  std::filesystem::path folder;
  std::filesystem::path package;
  std::filesystem::path signature;
  std::string version;
  std::filesystem::path runner;
  std::filesystem::path installer;
  std::filesystem::path program;
  bool restart = true;                   // start the program again after a successful installation
  std::vector<std::string> launch_args;  // after the program path
};

// The helper's argument vector for `request`, and its reading; the reading
// refuses anything else (an unknown or repeated option, a missing one, a
// relative path).
std::vector<std::string> helper_arguments(const std::filesystem::path& helper,
                                          const HelperRequest& request);
bool read_helper_arguments(const std::vector<std::string>& argv, HelperRequest& out);

}  // namespace qev::updater
