#pragma once
// A downloaded update package: a private file (mode 0600, already unlinked,
// so nothing is left behind) that the verification and the installation read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "qev/updater/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::updater {

class DownloadedPackage {
 public:
  static tavro::support::Result<DownloadedPackage, UpdaterError> create(const std::filesystem::path& folder);
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  ~DownloadedPackage();

  tavro::support::Result<void, UpdaterError> append(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Maps the whole file read-only for `use` (an empty span for an empty file),
  // so that a large package is read without a copy in memory.
  tavro::support::Result<void, UpdaterError> with_bytes(
      const std::function<tavro::support::Result<void, UpdaterError>(std::span<const std::uint8_t>)>& use) const;
  tavro::support::Result<std::vector<std::uint8_t>, UpdaterError> read_all() const;

 private:
  explicit DownloadedPackage(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace qev::updater
