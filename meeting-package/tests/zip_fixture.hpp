#pragma once
// ZIP archives for the tests, written with libzip.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qev::meeting_package::test {

struct ZipEntry {
  enum class Kind { File, Folder, Link, Encrypted, Stored };
  std::string name;
  std::string data;
  Kind kind = Kind::File;
};

// Writes the archive with `comment` (any bytes) as the archive comment; fails
// the calling test on any libzip error.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
               const std::string& comment = {});

// Rewrites the declared uncompressed size of every entry named `name`, in the
// local header and the central directory, to `size`.
void patch_declared_size(const std::filesystem::path& path, const std::string& name,
                         std::uint32_t size);

// Renames every entry `from` to `to` (of the same length) in place, in the
// local headers and the central directory; libzip never writes two entries
// of one name.
void rename_entries(const std::filesystem::path& path, const std::string& from,
                    const std::string& to);

// Moves the archive's entry counts into a ZIP64 end record declaring
// `entries` (the central directory stays as it is), with 0xFFFF left in the
// classic end record's count fields.
void add_zip64_end(const std::filesystem::path& path, std::uint64_t entries);

// A classic end record alone, declaring `entries` in a central directory of
// size 0 at offset 0.
std::string lone_end_record(std::uint16_t entries);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qev::meeting_package::test
