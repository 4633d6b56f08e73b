/*
 * Holds the fixed table of model files and turns model, phase and error values into wire names,
 * user texts and JSON. A status record is built by make_status, which takes its totals from the
 * table, and is written by write_status, which a single record and a list share so that their
 * members cannot differ. The table is the one piece of lasting state and does not change once
 * built. The disk is not touched: ai_model_dir works on the text of a path.
 */
#include "qev/models/catalogue.hpp"

#include <algorithm>
#include <limits>

#include "tavro/support/json_writer.hpp"

namespace qev::models {

std::string_view wire_name(ModelId id) {
  return id == ModelId::Small ? "small" : "base";
}

// Reverse of wire_name for models, so a renamed model must change in both. The match is exact and
// case-sensitive: "Small" gives none.
std::optional<ModelId> parse_model_id(std::string_view wire) {
  if (wire == "small") return ModelId::Small;
  if (wire == "base") return ModelId::Base;
  return std::nullopt;
}

std::vector<ModelFile> Catalogue::files(ModelId id) const {
  // The enum value is the index into `own`, so the order of the table must follow the values of
  // ModelId. The result is a copy that the caller may keep or change.
  std::vector<ModelFile> out = own[static_cast<std::size_t>(id)];
  out.insert(out.end(), shared.begin(), shared.end());
  return out;
}

std::uint64_t Catalogue::total_bytes(ModelId id) const {
  // The base model adds up to 2,788,354,715 own and 1,375,741,343 shared bytes, 4,164,096,058 in
  // all. That is close to the limit of 32 bits, hence the 64-bit sum.
  std::uint64_t sum = 0;
  for (const auto& f : files(id)) sum += f.size;
  return sum;
}

std::uint16_t Catalogue::total_files(ModelId id) const {
  // Capped at 65535 so that the narrowing cast cannot wrap; both models of the built-in table have
  // 12 files.
  return static_cast<std::uint16_t>(std::min<std::size_t>(files(id).size(), 65535));
}

const Catalogue& production_catalogue() {
  // Built once on first use, also when several threads arrive together, and kept until the program
  // exits, so pointers to it stay valid. Paths, digests and sizes belong to kRevision and must
  // change together with it: the size is compared with the length the server announces, the digest
  // with the bytes on disk.
  static const Catalogue c{
      {{{{"models/mrt2_small/mrt2_small.mlxfn",
          "1a70b0de30b3e6ad054fe6a61a7765408f01127628e6362c1abc328809a3c422", 455654550},
         {"models/mrt2_small/mrt2_small_state.safetensors",
          "23f1e05a6beea306fe39970bd61193f2d3e5fbd8f08af93570bda4ca9ec33255", 8676998}},
        {{"models/mrt2_base/mrt2_base.mlxfn",
          "ee2f19f2782182095fcd05c0fc1978f7f3e020b1cc0993e9d8e643e2f7de0bfb", 2771414746},
         {"models/mrt2_base/mrt2_base_state.safetensors",
          "88b302502aa5b467b74b0591adefd7769cb620211bf18606b7656a9ea57eef5f", 16939969}}}},
      {{"resources/musiccoca/audio_preprocessor.tflite",
        "656ca4c358451c2b85932e66efcfd2ba62492f4435953d775bfc1d3c08329a30", 8729640},
       {"resources/musiccoca/mapper.tflite",
        "2f9743cc8f121a588b69c7f4d79a2a4111ce81864cbde8830054cd5e97f3d717", 86166664},
       {"resources/musiccoca/music_encoder.tflite",
        "0d4501af799834e383d904c34ee826c61eb53c69682bf15a981a46c1bb32793a", 370935584},
       {"resources/musiccoca/pretrained_vector_quantizer.tflite",
        "7a8a19e2119ad405818eae84a331a970f1a582b3389d4bfd27814f75b455a444", 72422108},
       {"resources/musiccoca/spm.model",
        "ff325a99b61ba5726cf6437cde6eefbb633dbaa363a684f7a97ed99b55202cca", 517448},
       {"resources/musiccoca/text_encoder.tflite",
        "e1222e3418cbe8cc2623939571bae8e9ab6f0d511404b0d83da69f4e6e11b272", 418674324},
       {"resources/spectrostream/spectrostream_encoder.mlxfn",
        "887c25b21aa1714d19907fc96963c6440d5911f11571054cd5acf7306c260905", 104319983},
       {"resources/spectrostream/decoder.safetensors",
        "0ac6f100a24945fb434783fde6acd7902ceaa8bca492ca317edfc75dd51c42dd", 209853216},
       {"resources/spectrostream/encoder.safetensors",
        "f20c197ddcbb9cd43e1a97f9bee0d07d211f79966cd3862d9830a32885090f72", 37013392},
       {"resources/spectrostream/quantizer.safetensors",
        "0ba89dcb85344bb14f4f34b8f597c0d6adaa560002d4fd88879a2944c98a20f0", 67108984}}};
  return c;
}

std::string_view wire_name(Phase p) {
  switch (p) {
    case Phase::Missing:
      return "missing";
    case Phase::Verifying:
      return "verifying";
    case Phase::Downloading:
      return "downloading";
    case Phase::Paused:
      return "paused";
    case Phase::Ready:
      return "ready";
    case Phase::Failed:
      return "failed";
  }
  // Reached just for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new phase is not handled.
  return "failed";
}

std::optional<std::string_view> status_name(ModelError e) {
  switch (e) {
    case ModelError::InsufficientSpace:
      return "insufficient_space";
    case ModelError::Network:
      return "network";
    case ModelError::Storage:
      return "storage";
    case ModelError::Integrity:
      return "integrity";
    case ModelError::AlreadyDownloading:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view ai_model_error_text(ModelError e) {
  switch (e) {
    case ModelError::InsufficientSpace:
      return "Auf dem Laufwerk ist zu wenig Speicherplatz verfügbar.";
    case ModelError::Network:
      return "Das Modell konnte nicht heruntergeladen werden.";
    case ModelError::Storage:
      return "Das Modell konnte lokal nicht gespeichert werden.";
    case ModelError::Integrity:
      return "Die Modellprüfung ist fehlgeschlagen.";
    case ModelError::AlreadyDownloading:
      return "Ein Modelldownload läuft bereits.";
  }
  return "Das Modell konnte lokal nicht gespeichert werden.";
}

namespace {

void write_status(tavro::support::JsonWriter& w, const AiMusicModelStatus& s) {
  w.begin_object();
  w.key("model").string(wire_name(s.model));
  w.key("phase").string(wire_name(s.phase));
  w.key("bytesDownloaded").u64(s.bytes_downloaded);
  w.key("bytesTotal").u64(s.bytes_total);
  w.key("filesDownloaded").u64(s.files_downloaded);
  w.key("filesTotal").u64(s.files_total);
  // The "error" member is written in either case, as null when there is no error or when the error
  // has no status name, so readers can rely on the key.
  auto name = s.error ? status_name(*s.error) : std::nullopt;
  if (name)
    w.key("error").string(*name);
  else
    w.key("error").null();
  w.key("license").string(kLicense);
  w.end_object();
}

}  // namespace

std::string status_json(const AiMusicModelStatus& s) {
  tavro::support::JsonWriter w(256);
  write_status(w, s);
  return w.take();
}

std::string status_list_json(std::span<const AiMusicModelStatus> list) {
  tavro::support::JsonWriter w(512);
  w.begin_array();
  for (const auto& s : list) write_status(w, s);
  w.end_array();
  return w.take();
}

AiMusicModelStatus make_status(const Catalogue& c, ModelId id, Phase phase, std::uint64_t bytes,
                               std::uint16_t files, std::optional<ModelError> error) {
  AiMusicModelStatus s;
  s.model = id;
  s.phase = phase;
  s.bytes_total = c.total_bytes(id);
  // A report above the total, say after a resumed count was added twice, shows as complete and not
  // as more than 100 percent.
  s.bytes_downloaded = std::min(bytes, s.bytes_total);
  s.files_downloaded = files;
  s.files_total = c.total_files(id);
  // AlreadyDownloading has no status name and is dropped here, so a refused start cannot leave it
  // in a record.
  s.error = error && status_name(*error) ? error : std::nullopt;
  return s;
}

std::optional<std::string> ai_model_dir(const char* data_dir_env, std::string_view app_data_dir) {
  // A set variable wins even when it is empty; the fallback applies to a null pointer alone.
  std::string base = data_dir_env ? std::string(data_dir_env) : std::string(app_data_dir);
  if (base.empty() || base.front() != '/') return std::nullopt;
  // Adds the separator just when it is absent: "/data" and "/data/" both give
  // "/data/AI/MagentaRealtime2".
  if (base.back() != '/') base += '/';
  return base + "AI/MagentaRealtime2";
}

}  // namespace qev::models
