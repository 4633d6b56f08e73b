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

// The walk opens every folder and file relative to its parent's descriptor,
// never following a link, and keeps each file's descriptor until the archive
// is written: libzip reads the contents only in `close`, and by then a
// sub-folder may have been swapped for a link to somewhere else.
struct ArchiveWalk {
  zip_t* zip = nullptr;
  ArchiveLimits limits;
  std::uint64_t dirs = 0;
  std::uint64_t files = 0;
  std::uint64_t content = 0;
  bool content_exceeded = false;
  std::filesystem::path parent;  // the packed folder's parent: entry paths are relative to it
  std::uint64_t skipped = 0;
  std::optional<FilesError> read_error;

  ArchiveWalk() = default;
  ArchiveWalk(const ArchiveWalk&) = delete;
  ArchiveWalk& operator=(const ArchiveWalk&) = delete;
  ~ArchiveWalk();  // an archive not closed is discarded, its files' descriptors closed

  // Starts an empty archive written to `sink`.
  tavro::support::Result<void, FilesError> open(ArchiveSink& sink);
  // `dir` stays the caller's.
  tavro::support::Result<void, FilesError> add_dir(int dir, const std::string& entry,
                                                   std::uint64_t depth);
  tavro::support::Result<void, FilesError> add_file(int parent, const std::string& name,
                                                    const std::string& entry);
  // Writes the archive, reading every file through the descriptor the walk opened.
  tavro::support::Result<void, FilesError> close(const ArchiveSink& sink);
};

// The walk keeps one descriptor per file until the archive is written: raises
// the process's soft limit on open files (up to the hard one) to leave room
// for `files` more.
void make_room_for_descriptors(std::uint64_t files);

zip_source_t* make_sink_source(ArchiveSink& sink, zip_error_t* error);

}  // namespace qev::files::impl
