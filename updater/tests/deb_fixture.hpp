#pragma once
// A small Debian package made at test time with dpkg-deb, and scripts that
// stand in for the programs the installation starts.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "qev/updater/process.hpp"

namespace qev::updater::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh folder under the test's temporary folder.
inline std::filesystem::path fresh_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Builds `<dir>/<name>.deb` holding one file and answers its bytes.
inline std::string make_deb(const std::filesystem::path& dir, const std::string& package,
                            const std::string& version, const std::string& arch) {
  const auto root = dir / (package + "-" + arch + "-root");
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc" / package);
  std::ofstream(root / "DEBIAN/control")
      << "Package: " << package << "\nVersion: " << version << "\nArchitecture: " << arch
      << "\nMaintainer: Test <test@example.invalid>\nDescription: test\n";
  std::ofstream(root / "usr/share/doc" / package / "note") << "hello\n";
  const auto deb = dir / (package + "-" + arch + ".deb");
  auto status = run_and_wait(
      {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), deb.string()},
      dir);
  if (!status || *status != 0) throw std::runtime_error("dpkg-deb --build failed");
  return read_file(deb);
}

// An executable shell script.
inline std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits for a file that a detached process writes last; false after `limit`.
inline bool await_file(const std::filesystem::path& p,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qev::updater::testing
