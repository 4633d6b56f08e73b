#pragma once
// How the updater's HTTP requests are bounded. Fixed by the build; tests
// shorten the limits and add the root they trust, from code only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qev::updater {

// The size ceiling of an update package, a build setting (1 GiB unless set).
std::uint64_t build_max_package_bytes();

struct UpdaterTransport;
// The time limit of a download under `transport`.
std::chrono::milliseconds download_limit(const UpdaterTransport& transport);

struct UpdaterTransport {
  // A server that accepts and never answers must not hold a check or a
  // download for ever.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(20);
  std::chrono::milliseconds stall_limit =
      std::chrono::seconds(45);  // no byte received for this long
  // Nor may one that sends a byte now and then: every request of a check ends
  // within `check_limit`, a download within `check_limit` plus the time the
  // largest allowed package takes at `min_download_rate` bytes a second. A
  // caller's shorter time limit still applies.
  std::chrono::milliseconds check_limit = std::chrono::minutes(2);
  std::uint64_t min_download_rate = 64 * 1024;
  std::uint64_t max_package_bytes = build_max_package_bytes();
  std::size_t max_manifest_bytes = std::size_t{4} << 20;
  // Where the package is streamed to (a private, already unlinked file);
  // empty: the system's temporary folder.
  std::filesystem::path download_folder;
  // Roots trusted in place of the system's; tests only.
  std::string extra_trust_pem;
};

}  // namespace qev::updater
