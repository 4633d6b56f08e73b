/*
 * Builds ZIP archives with libzip, then edits their raw bytes for cases such as false sizes,
 * duplicate names and wrong entry counts. The editing functions read the whole file, find records
 * by their PK signatures, change little-endian fields at fixed offsets and write the file back, so
 * the archive must already be closed on disk. Checks are fatal gtest assertions, which leave only
 * the function they stand in: the calling test runs on unless it looks for the failure.
 */
#include "zip_fixture.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qev::meeting_package::test {

// A file that cannot be opened reads as an empty string; the editing functions then fail at their
// signature search or final count.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
               const std::string& comment) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    if (e.kind == ZipEntry::Kind::Folder) {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
      continue;
    }
    // The source points into e.data without owning it (last argument 0). libzip reads it at
    // zip_close, so the entries must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    // libzip takes a name with control bytes only as raw bytes.
    const bool text = std::all_of(e.name.begin(), e.name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
    zip_int64_t index =
        zip_file_add(z, e.name.c_str(), src, text ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(z);
    auto i = static_cast<zip_uint64_t>(index);
    // An empty file is stored, as zip tools do: deflating it costs libzip a
    // fresh compressor (hundreds of KiB cleared) per entry, and the entry-limit
    // archives hold ten thousand of them.
    if (e.data.empty() || e.kind == ZipEntry::Kind::Stored) {
      ASSERT_EQ(zip_set_file_compression(z, i, ZIP_CM_STORE, 0), 0) << zip_strerror(z);
    }
    if (e.kind == ZipEntry::Kind::Link) {
      // The upper 16 bits hold the Unix mode: 0120000 marks a symbolic link, 0777 its permissions.
      ASSERT_EQ(zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, 0120777u << 16), 0);
    }
    if (e.kind == ZipEntry::Kind::Encrypted) {
      ASSERT_EQ(zip_file_set_encryption(z, i, ZIP_EM_AES_256, "secret"), 0) << zip_strerror(z);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
  if (comment.empty()) return;
  // libzip writes no comment that is not text; put it behind the end record.
  ASSERT_LE(comment.size(), 0xFFFFu);
  std::string bytes = read_file(path);
  const std::size_t eocd = bytes.rfind("PK\x05\x06");
  // Without a comment the end record is 22 bytes and closes the file; its last two bytes are the
  // comment length. A 300-byte comment, 0x012C, is entered as 2C 01.
  ASSERT_EQ(eocd + 22, bytes.size());
  bytes[eocd + 20] = static_cast<char>(comment.size() & 0xFF);
  bytes[eocd + 21] = static_cast<char>(comment.size() >> 8);
  write_file(path, bytes + comment);
}

// Only the declared size changes; data, compressed size and checksum stay as they were.
void patch_declared_size(const std::filesystem::path& path, const std::string& name,
                         std::uint32_t size) {
  std::string bytes = read_file(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  int patched = 0;
  // A central header has 46 fixed bytes before its name, so this bound keeps the offsets given to
  // compare inside the string.
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
        u16(at + 26) == name.size()) {
      put32(at + 22);
      ++patched;
    } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 &&
               bytes.compare(at + 46, name.size(), name) == 0 && u16(at + 28) == name.size()) {
      put32(at + 24);
      ++patched;
    }
  }
  ASSERT_GE(patched, 2);
  write_file(path, bytes);
}

namespace {

// Starts at the highest byte: 2C 01 with width 2 gives 0x01, then 0x012C, which is 300.
std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void rename_entries(const std::filesystem::path& path, const std::string& from,
                    const std::string& to) {
  // With equal lengths the name length fields and all later offsets stay valid.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = read_file(path);
  int renamed = 0;
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    // 0 means no matching header at this position; a real name starts at 30 or later.
    std::size_t name_at = 0;
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && get_le(bytes, at + 26, 2) == from.size())
      name_at = at + 30;
    if (bytes.compare(at, 4, "PK\x01\x02") == 0 && get_le(bytes, at + 28, 2) == from.size())
      name_at = at + 46;
    if (name_at && bytes.compare(name_at, from.size(), from) == 0) {
      bytes.replace(name_at, from.size(), to);
      ++renamed;
    }
  }
  ASSERT_GE(renamed, 2);
  write_file(path, bytes);
}

void add_zip64_end(const std::filesystem::path& path, std::uint64_t entries) {
  std::string bytes = read_file(path);
  const std::size_t eocd = bytes.rfind("PK\x05\x06");
  ASSERT_NE(eocd, std::string::npos);
  const std::uint64_t cd_size = get_le(bytes, eocd + 12, 4);
  const std::uint64_t cd_offset = get_le(bytes, eocd + 16, 4);
  // Cuts off the old end record and any comment behind it. The central directory does not move, so
  // its size and offset are reused unchanged.
  std::string end = bytes.substr(0, eocd);
  const std::uint64_t record_at = end.size();
  end += "PK\x06\x06";
  // 2 + 2 + 4 + 4 + 4 * 8 = 44; the signature and this field itself, 12 bytes, are not counted.
  put_le(end, 44, 8);  // size of the rest of the record
  put_le(end, 45, 2);  // made by
  put_le(end, 45, 2);  // needed
  put_le(end, 0, 4);   // this disk
  put_le(end, 0, 4);   // disk of the central directory
  put_le(end, entries, 8);
  put_le(end, entries, 8);
  put_le(end, cd_size, 8);
  put_le(end, cd_offset, 8);
  end += "PK\x06\x07";
  put_le(end, 0, 4);
  // The locator points a reader to the ZIP64 record, which starts where the kept part ended.
  put_le(end, record_at, 8);
  put_le(end, 1, 4);  // disks
  end += "PK\x05\x06";
  put_le(end, 0, 2);
  put_le(end, 0, 2);
  put_le(end, 0xFFFF, 2);
  put_le(end, 0xFFFF, 2);
  put_le(end, cd_size, 4);
  put_le(end, cd_offset, 4);
  put_le(end, 0, 2);  // comment
  write_file(path, end);
}

std::string lone_end_record(std::uint16_t entries) {
  // One 4-byte zero covers both disk numbers and one 8-byte zero the directory's size and offset:
  // 4 + 4 + 2 + 2 + 8 + 2 = 22 bytes.
  std::string out = "PK\x05\x06";
  put_le(out, 0, 4);
  put_le(out, entries, 2);
  put_le(out, entries, 2);
  put_le(out, 0, 8);
  put_le(out, 0, 2);
  return out;
}

}  // namespace qev::meeting_package::test
