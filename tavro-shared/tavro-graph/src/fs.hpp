#pragma once
// File helpers of the store: private folders and small files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/graph/error.hpp"
#include "tavro/support/atomic_file.hpp"

namespace tavro::graph::impl {

// Creates the folder and every missing parent with mode 0700. An existing
// folder is fine; an existing file of that name is an error.
support::Result<void, support::IoError> create_private_dirs(const std::filesystem::path& folder);

// Creates or truncates a file (mode 0600 when new) and writes the text.
support::Result<void, support::IoError> write_small_file(const std::filesystem::path& path,
                                                         std::string_view text);

// Something exists at the path (a failing status query counts as nothing).
bool path_exists(const std::filesystem::path& path);

// Creates an empty file (0600) that must not exist yet.
support::Result<void, support::IoError> create_new_file(const std::filesystem::path& path);

}  // namespace tavro::graph::impl

namespace tavro::graph::impl {

// Replaces a file that other applications read: a 0600 temporary file beside
// it (the project's temporary-file helper), flushed, then renamed over the
// target with up to five attempts 20 ms apart. Readers see the old or the
// new content, never a part; on failure the target keeps its content.
support::Result<void, support::IoError> replace_private_file(const std::filesystem::path& target,
                                                             std::string_view text);

}  // namespace tavro::graph::impl

namespace tavro::graph::impl {

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string uuid_v4_hex();

// The whole file as text when it exists, is at most `limit` bytes and is
// UTF-8; none otherwise.
std::optional<std::string> read_small_text(const std::filesystem::path& path, std::size_t limit);

}  // namespace tavro::graph::impl
