#pragma once
// File helpers of the store: private folders and small files.
#include <filesystem>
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

// Creates an empty file (0600) that must not exist yet.
support::Result<void, support::IoError> create_new_file(const std::filesystem::path& path);

}  // namespace tavro::graph::impl
