#pragma once
// The settings store: settings.json (configuration folder) and state.json
// (data folder), loaded at start and written back only when nothing another
// program or a newer version wrote would be lost: a file that could not be
// taken in completely is never written, nor one that changed on disk since it
// was read; every write replaces the file atomically and is read back.
// The caller holds the store's lock for each operation.
//
// Another program that edits a file while the program runs: its edit is never
// overwritten. The next save of that document fails with ChangedOutside and
// leaves the file as the other program wrote it, also when the edit lands
// between the save's comparison and its rename (the rename exchanges the
// files and puts back a displaced file that is not the one compared). An
// editor that keeps writing through a descriptor it opened before our rename
// writes into the replaced file, which is gone from the folder.
//
// Reads never follow a link (a link, a FIFO or a file over 1 MiB is refused); dotted patch keys are
// expanded.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qev/app/settings_store/error.hpp"
#include "qev/core/local_state.hpp"
#include "qev/core/settings.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::settings_store {

using tavro::support::Result;
namespace fs = std::filesystem;

inline constexpr std::size_t kMaxDocumentBytes = 1048576;
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kStateFile = "state.json";

// The file's text, nothing when it does not exist, or an error. The last
// component is never followed: a link, a FIFO, a folder or anything else that
// is not a regular file, and a file over 1 MiB, give NotRegularOrTooLarge.
Result<std::optional<std::string>, StoreError> read_document_file(const fs::path& path);

template <class Document>
struct DocumentSlot {
  fs::path path;
  Document document;
  core::SettingsIssues issues;
  bool newer = false;
  // What the file held when last read or written; nothing when it did not exist.
  std::optional<std::string> last_text;

  // A file the reader could not take in, or one of a newer version, is never written.
  bool blocked() const;
};

class Store {
 public:
  static Result<Store, StoreError> open(const fs::path& config_folder, const fs::path& data_folder);

  const core::Settings& settings() const { return settings_.document; }
  const core::LocalState& local_state() const { return state_.document; }
  const DocumentSlot<core::Settings>& settings_slot() const { return settings_; }
  const DocumentSlot<core::LocalState>& state_slot() const { return state_; }
  const fs::path& data_folder() const { return data_folder_; }

  // Writes settings.json with `text` (the writer's text of `next`).
  Result<void, StoreError> write_settings(core::Settings next, const std::string& text);
  // Writes state.json after checking that nothing the file held is lost.
  Result<void, StoreError> write_state(const core::LocalState& next);

 private:
  Store() = default;
  fs::path data_folder_;
  DocumentSlot<core::Settings> settings_;
  DocumentSlot<core::LocalState> state_;
};

// The patch with its members named with dots expanded into nested ones; a key
// that cannot be expanded is refused as an invalid value.
Result<nlohmann::json, StoreError> expand_patch(const nlohmann::json& patch);
// Applies a patch (nested members; members named with dots are expanded first)
// to a copy of the settings and writes it. The Ovidra profile is refused here.
Result<core::Settings, StoreError> check_settings_patch(Store& store, const nlohmann::json& patch);
// Replaces profile.ovidra and writes it: the one way to change that section.
Result<core::Settings, StoreError> check_identity_patch(Store& store,
                                                        const core::OvidraProfile& profile);

}  // namespace qev::app::settings_store
