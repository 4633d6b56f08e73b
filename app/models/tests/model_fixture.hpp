#pragma once
// A model folder under a temporary base and a small catalogue of real files
// whose digests are computed here.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qev/crypto/hash.hpp"
#include "qev/models/files.hpp"

namespace qev::models::testing {

inline std::string hex_sha256(const std::string& data) {
  auto d = crypto::sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Content of a file of the small catalogue: deterministic bytes.
inline std::string content_of(std::size_t index, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + index * 7) & 0xff);
  return s;
}

struct SmallCatalogue {
  Catalogue cat;
  std::vector<std::string> contents;  // own small, own base, shared
  SmallCatalogue() {
    const char* paths[] = {"models/s/s.bin",   "models/s/s.state", "models/b/b.bin",
                           "models/b/b.state", "res/x/one.bin",    "res/y/two.bin"};
    const std::size_t sizes[] = {3000, 200, 5000, 300, 4000, 100};
    for (std::size_t i = 0; i < 6; ++i) {
      contents.push_back(content_of(i, sizes[i]));
      ModelFile f{paths[i], hex_sha256(contents.back()), sizes[i]};
      if (i < 2)
        cat.own[0].push_back(f);
      else if (i < 4)
        cat.own[1].push_back(f);
      else
        cat.shared.push_back(f);
    }
  }
  // Index in `contents` of the row at `path`.
  const std::string& content(const std::string& path) const {
    const char* order[] = {"models/s/s.bin",   "models/s/s.state", "models/b/b.bin",
                           "models/b/b.state", "res/x/one.bin",    "res/y/two.bin"};
    for (std::size_t i = 0; i < 6; ++i)
      if (path == order[i]) return contents[i];
    throw std::out_of_range(path);
  }
};

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qev-models-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    base = root / "data";
    folder = base / "AI" / "MagentaRealtime2";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Lays the row's full (or cut) content at its final or partial place.
  void lay(const ModelFile& row, const std::string& data, bool partial = false) {
    write(folder / (row.path + (partial ? ".part" : "")), data);
  }

  SmallCatalogue small;
  fs::path root, base, folder;
};

}  // namespace qev::models::testing
