#pragma once
// ZIP archives for the tests, written with libzip.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qev::meeting_package::test {

struct ZipEntry {
  enum class Kind { File, Folder, Link, Encrypted };
  std::string name;
  std::string data;
  Kind kind = Kind::File;
};

// Writes the archive; fails the calling test on any libzip error.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Rewrites the declared uncompressed size of every entry named `name`, in the
// local header and the central directory, to `size`.
void patch_declared_size(const std::filesystem::path& path, const std::string& name,
                         std::uint32_t size);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qev::meeting_package::test
