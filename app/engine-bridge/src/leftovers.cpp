/*
 * Deletes the temporary files that interrupted writes left behind in the configuration, data,
 * cache and container folders and adds up the counts of the single sweeps. Configuration, data and
 * the recordings are swept on each call, while an absent container or cache skips just its own
 * part.
 */
#include "qev/app/engine_bridge/leftovers.hpp"

#include "tavro/graph/change_bus.hpp"
#include "tavro/support/atomic_file.hpp"

namespace qev::app::engine_bridge {

namespace fs = std::filesystem;

namespace {

constexpr tavro::support::TempNamePattern kSessionTemporaries[] = {
    kManifestTemporary, kAttachmentTemporary, kVideoTemporary, kResultTemporary};

// Package files sit in the folders of their paths ("context/...", "video/...").
constexpr int kPackageDepth = 8;

std::size_t sweep_container(const fs::path& container) {
  const tavro::support::TempNamePattern marker[] = {tavro::graph::kMarkerTemporary};
  const tavro::support::TempNamePattern package[] = {kPackageTemporary};
  // The marker is looked for in the container folder itself, packages below handoff/call down to
  // the depth above.
  return tavro::support::sweep_temp_files(container, marker) +
         tavro::support::sweep_temp_files(container / "handoff" / "call", package, kPackageDepth);
}

}  // namespace

std::size_t sweep_interrupted_writes(const fs::path& config, const fs::path& data,
                                     const std::optional<fs::path>& cache,
                                     const std::optional<fs::path>& container) {
  std::size_t removed = 0;
  for (const fs::path& folder : {config, data, data / "chats", data / "logs"})
    removed += tavro::support::sweep_temp_files(folder);
  // <session>/session.json and the files in <session>/context, video and share.
  removed += tavro::support::sweep_temp_files(data / "recordings", kSessionTemporaries, 2);
  if (container) removed += sweep_container(*container);
  if (!cache) return removed;
  const fs::path media = *cache / "whatsnew" / "qev";
  removed += tavro::support::sweep_temp_files(media);
  std::error_code ec;
  // The error_code forms do not throw: a missing media folder sets ec and the loop body does not
  // run.
  for (fs::directory_iterator it(media, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // A linked folder is skipped, so the sweep does not follow it elsewhere.
    if (it->is_directory(kind) && !it->is_symlink(kind))
      removed += tavro::support::sweep_temp_files(it->path());
  }
  return removed;
}

}  // namespace qev::app::engine_bridge
