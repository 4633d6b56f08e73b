// Packing a folder whose entry names come from the input: the archive holds
// exactly the names a peer should see (byte order, every folder before its
// contents, "._" names, "__MACOSX", names that are not UTF-8 and names with
// control characters libzip cannot store left out),
// each under the one top-level folder, with the bytes that were written.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "qev/files/offer_source.hpp"
#include "tavro/support/text.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work() {
  static const fs::path dir = [] {
    fs::path d =
        fs::temp_directory_path() / ("qev-archive-names-fuzz-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work(), ec);
    });
    return d;
  }();
  return dir;
}

bool usable(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string read_entry(zip_t* zip, zip_uint64_t index) {
  std::string out;
  zip_file_t* f = zip_fopen_index(zip, index, 0);
  if (f == nullptr) std::abort();
  char buf[512];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One name a line; a name after a leading '+' is a folder holding one file "f".
  std::vector<std::pair<std::string, bool>> made;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  fs::remove_all(work(), ec);
  const fs::path top = work() / "top";
  fs::create_directories(top);
  fs::create_directories(work() / "tmp");
  std::size_t start = 0;
  while (start <= text.size() && made.size() < 32) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string name = text.substr(start, end - start);
    start = end + 1;
    const bool folder = name.starts_with("+");
    if (folder) name.erase(0, 1);
    if (!usable(name) || fs::exists(fs::symlink_status(top / name))) continue;
    if (folder) {
      fs::create_directory(top / name);
      std::ofstream(top / name / "f") << name;
    } else {
      std::ofstream(top / name) << name;
    }
    made.emplace_back(name, folder);
  }

  std::sort(made.begin(), made.end());
  std::vector<std::pair<std::string, std::string>> expected{{"top/", ""}};
  for (const auto& [name, folder] : made) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r';
    });
    if (!tavro::support::is_valid_utf8(name) || control || name.starts_with("._") ||
        name == "__MACOSX")
      continue;
    if (folder) {
      expected.emplace_back("top/" + name + "/", "");
      expected.emplace_back("top/" + name + "/f", name);
    } else {
      expected.emplace_back("top/" + name, name);
    }
  }

  qev::files::ArchiveLimits limits;
  limits.max_archive_bytes = 10'000'000;
  auto source = qev::files::OfferSource::prepare(top, work() / "tmp", limits);
  if (!source.ok()) {
    std::fprintf(stderr, "prepare: %s\n", source.error().text().c_str());
    std::abort();
  }
  int error = 0;
  zip_t* zip = zip_open(source->path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) std::abort();
  if (zip_get_num_entries(zip, 0) != static_cast<zip_int64_t>(expected.size())) std::abort();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char* name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || expected[i].first != name) std::abort();
    if (!expected[i].first.ends_with("/") && read_entry(zip, i) != expected[i].second) std::abort();
  }
  zip_close(zip);
  return 0;
}
