#pragma once
// The staging file of one incoming transfer: bytes are hashed as they are
// written, and the file takes a final name only after its size and digest
// match the offer. Dropping an unfinished one removes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "qev/crypto/hash.hpp"
#include "qev/files/error.hpp"
#include "qev/files/names.hpp"
#include "tavro/support/result.hpp"

namespace qev::files {

// Marks a file as downloaded from elsewhere.
class FileMarks {
 public:
  virtual ~FileMarks() = default;
  virtual tavro::support::Result<void, IoError> mark_downloaded(const std::filesystem::path& path) = 0;
};

// The Linux form of the mark: the extended attributes desktop browsers write.
class XattrMarks final : public FileMarks {
 public:
  explicit XattrMarks(std::string origin_url = "qev:transfer", std::string referrer_url = {});
  tavro::support::Result<void, IoError> mark_downloaded(const std::filesystem::path& path) override;

 private:
  std::string origin_;
  std::string referrer_;
};

struct FinishedFile {
  std::filesystem::path final_path;
  std::uint64_t size = 0;
  std::optional<IoError> mark_error;  // empty when the mark was set
};

class PartFile {
 public:
  static tavro::support::Result<PartFile, FilesError> create(const std::filesystem::path& receive_dir,
                                                             const Tid& tid, std::uint64_t size);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  tavro::support::Result<void, FilesError> write(std::span<const std::uint8_t> data);
  // Consumes the staging file: moved to a free name, or removed on any failure.
  tavro::support::Result<FinishedFile, FilesError> finish(const crypto::Digest& expected_sha256,
                                                          const SanitizedName& name,
                                                          FileMarks& marks) &&;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t written() const { return written_; }

 private:
  PartFile() = default;
  void drop() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;
  crypto::Sha256 hasher_;
  bool finished_ = false;
  bool live_ = false;  // false once moved from
};

}  // namespace qev::files
