#pragma once
// The two music models whose files the app keeps, the fixed table of those
// files, the status record the pages read and the error kinds with their texts.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::models {

enum class ModelId : std::uint8_t { Small = 0, Base = 1 };
inline constexpr std::array<ModelId, 2> kModels = {ModelId::Small, ModelId::Base};
std::string_view wire_name(ModelId id);
std::optional<ModelId> parse_model_id(std::string_view wire);
inline ModelId other_model(ModelId id) {
  return id == ModelId::Small ? ModelId::Base : ModelId::Small;
}

struct ModelFile {
  std::string path;    // relative, forward slashes
  std::string sha256;  // 64 lower-case hex characters
  std::uint64_t size = 0;
};

// Each model: its own files, then the files both models share (walk order).
struct Catalogue {
  std::array<std::vector<ModelFile>, 2> own;
  std::vector<ModelFile> shared;

  std::vector<ModelFile> files(ModelId id) const;
  std::uint64_t total_bytes(ModelId id) const;
  std::uint16_t total_files(ModelId id) const;
};

// The published files at the pinned revision.
const Catalogue& production_catalogue();
inline constexpr std::string_view kRevision = "7803d987f43f7142cfc7d68ba3361c5f83023931";
inline constexpr std::string_view kLicense = "CC-BY-4.0";

enum class Phase : std::uint8_t { Missing, Verifying, Downloading, Paused, Ready, Failed };
std::string_view wire_name(Phase p);

enum class ModelError : std::uint8_t {
  InsufficientSpace,
  Network,
  Storage,
  Integrity,
  AlreadyDownloading
};
// Null for AlreadyDownloading: it is never a status.
std::optional<std::string_view> status_name(ModelError e);
std::string_view ai_model_error_text(ModelError e);

struct AiMusicModelStatus {
  ModelId model = ModelId::Small;
  Phase phase = Phase::Missing;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_total = 0;
  std::uint16_t files_downloaded = 0;
  std::uint16_t files_total = 0;
  std::optional<ModelError> error;
  bool operator==(const AiMusicModelStatus&) const = default;
};
// The record's JSON text, members in the fixed order the windows read.
std::string status_json(const AiMusicModelStatus& s);
// The list of records as one JSON array text.
std::string status_list_json(std::span<const AiMusicModelStatus> list);

// A record with the counts clamped to the model's totals.
AiMusicModelStatus make_status(const Catalogue& c, ModelId id, Phase phase, std::uint64_t bytes,
                               std::uint16_t files, std::optional<ModelError> error);

// `base`/AI/MagentaRealtime2 where base is QEV_DATA_DIR when set, else
// `app_data_dir`; a relative or empty base is a storage error.
std::optional<std::string> ai_model_dir(const char* data_dir_env, std::string_view app_data_dir);

}  // namespace qev::models
