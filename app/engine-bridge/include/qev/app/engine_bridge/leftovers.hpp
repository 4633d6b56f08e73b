#pragma once
// Temporary files that writes interrupted by a crash or a kill left beside
// the files they were to replace; removed once at start.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace qev::app::engine_bridge {

// Sweeps our own folders: the settings folder (settings.json,
// window-sizes.json), the data folder (state.json) with its "chats" and
// "logs", and the release-media cache under `cache` ("whatsnew/qev" and its
// version folders). Only our temporary name patterns, only regular files of
// this user; the number removed.
std::size_t sweep_interrupted_writes(const std::filesystem::path& config,
                                     const std::filesystem::path& data,
                                     const std::optional<std::filesystem::path>& cache);

}  // namespace qev::app::engine_bridge
