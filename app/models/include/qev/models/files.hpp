#pragma once
// Every disk access of the model manager: nothing below the model folder may
// be a link, so a download never writes and a check never reads outside it.
// Unfinished files lie beside their final place under a ".part" name. All of
// this is blocking work.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/models/catalogue.hpp"

namespace qev::models {

namespace fs = std::filesystem;

enum class FsCode : std::uint8_t { Ok, Absent, Storage, Integrity };

template <class T>
struct FsResult {
  FsCode code = FsCode::Ok;
  T value{};
  bool ok() const { return code == FsCode::Ok; }
};

// Relative, with plain names only (no root, "." or "..", empty name or backslash).
bool is_plain_path(std::string_view path);

FsResult<fs::path> ensure_model_dir(const fs::path& folder);
FsResult<fs::path> ensure_child_dir(const fs::path& canonical_parent, const std::string& name);
FsResult<fs::path> lookup_child_dir(const fs::path& canonical_parent, const std::string& name);
FsResult<fs::path> model_dir_state(const fs::path& folder);
FsCode create_parent_dirs(const fs::path& canonical_folder, const ModelFile& row);
FsResult<fs::path> safe_join(const fs::path& folder, std::string_view path);
FsResult<std::pair<fs::path, fs::path>> resolve_model_file(const fs::path& folder,
                                                           const ModelFile& row);
FsResult<fs::path> partial_path(const fs::path& final_path);
FsResult<std::uint64_t> file_size_no_follow(const fs::path& path);
// An open descriptor (owned by the caller) of the partial file.
FsResult<int> open_partial(const fs::path& path);
FsCode truncate_partial(const fs::path& path);

enum class Verify : std::uint8_t {
  Ok,
  IoError,
  NotRegular,
  MalformedDigest,
  SizeMismatch,
  DigestMismatch
};
Verify verify_file_digest(const fs::path& path, const ModelFile& row);
FsCode replace_file(const fs::path& partial, const fs::path& final_path);

// Shared by a transfer and whoever may cancel it. The lock is also held while
// a verified file is moved into place, so a cancel never overlaps the move.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // `fn` runs once, on cancel (at once when already cancelled).
  void on_cancel(std::function<void()> fn) const;
  std::mutex& lock() const { return m_; }
  bool cancelled_locked() const { return cancelled_; }

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  mutable std::vector<std::function<void()>> waiters_;
};

enum class Promote : std::uint8_t { Placed, Cancelled, Storage, Integrity };
Promote promote_partial(const ModelFile& row, const fs::path& partial, const fs::path& final_path,
                        const CancelToken& token);

// What lies on disk, never `ready`: only a transfer that verified every digest
// says that.
AiMusicModelStatus model_status_from_disk(const Catalogue& c, const fs::path& folder, ModelId id);

// Removes the model's files and, when the other model holds nothing, the shared ones.
FsCode delete_model_files(const Catalogue& c, const fs::path& folder, ModelId id);

}  // namespace qev::models
