#include "qev/app/engine_bridge/leftovers.hpp"

#include "tavro/support/atomic_file.hpp"

namespace qev::app::engine_bridge {

namespace fs = std::filesystem;

std::size_t sweep_interrupted_writes(const fs::path& config, const fs::path& data,
                                     const std::optional<fs::path>& cache) {
  std::size_t removed = 0;
  for (const fs::path& folder : {config, data, data / "chats", data / "logs"})
    removed += tavro::support::sweep_temp_files(folder);
  if (!cache) return removed;
  const fs::path media = *cache / "whatsnew" / "qev";
  removed += tavro::support::sweep_temp_files(media);
  std::error_code ec;
  for (fs::directory_iterator it(media, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind))
      removed += tavro::support::sweep_temp_files(it->path());
  }
  return removed;
}

}  // namespace qev::app::engine_bridge
