#pragma once
// Temporary files that writes interrupted by a crash or a kill left beside
// the files they were to replace; removed once at start.
#include <cstddef>
#include <filesystem>
#include <optional>

#include "tavro/support/atomic_file.hpp"

namespace qev::app::engine_bridge {

// The recording writers' temporaries, each beside the file it becomes:
// "<prefix><pid>-<six letters or digits>", the result's with ".part".
// Declared here so that the writers and the sweep share one name.
inline constexpr tavro::support::TempNamePattern kManifestTemporary{".session-", '-', 6, ""};
inline constexpr tavro::support::TempNamePattern kAttachmentTemporary{".part-", '-', 6, ""};
inline constexpr tavro::support::TempNamePattern kVideoTemporary{".video-", '-', 6, ""};
inline constexpr tavro::support::TempNamePattern kResultTemporary{".result-", '-', 6, ".part"};
inline constexpr tavro::support::TempNamePattern kPackageTemporary{".qev-handoff-", '-', 6, ""};

// Sweeps our own folders: the settings folder (settings.json,
// window-sizes.json), the data folder (state.json) with its "chats", "logs"
// and the recordings' session folders, the release-media cache under `cache`
// ("whatsnew/qev" and its version folders) and, in the suite's `container`,
// our hand-off packages and the change marker's temporaries. Only our
// temporary name patterns, only regular files of this user; in the
// container, which other apps share, only names whose writer has ended. The
// number removed.
std::size_t sweep_interrupted_writes(const std::filesystem::path& config,
                                     const std::filesystem::path& data,
                                     const std::optional<std::filesystem::path>& cache,
                                     const std::optional<std::filesystem::path>& container);

}  // namespace qev::app::engine_bridge
