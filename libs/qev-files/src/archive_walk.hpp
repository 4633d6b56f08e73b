#pragma once
// Packs one folder into a ZIP archive written through a size-capped file sink.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "qev/files/offer_source.hpp"

namespace qev::files::impl {

struct ArchiveSink {
  int fd = -1;
  std::uint64_t max = 0;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  bool too_large = false;
  zip_error_t error{};
};

struct ArchiveWalk {
  zip_t* zip = nullptr;
  ArchiveLimits limits;
  std::uint64_t dirs = 0;
  std::uint64_t files = 0;
  std::uint64_t content = 0;
  bool content_exceeded = false;
  std::optional<FilesError> read_error;

  tavro::support::Result<void, FilesError> add_dir(const std::filesystem::path& dir, const std::string& entry,
                                                   std::uint64_t depth);
  tavro::support::Result<void, FilesError> add_file(const std::filesystem::path& file, const std::string& entry,
                                                    std::int64_t mtime);
};

zip_source_t* make_sink_source(ArchiveSink& sink, zip_error_t* error);

}  // namespace qev::files::impl
