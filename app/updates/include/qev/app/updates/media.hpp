#pragma once
// The release media: pictures and short videos of a version's release notes,
// fetched from the release-media server and kept in the cache folder, one
// folder per version; only the version asked for last is kept.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::updates {

inline constexpr std::uint64_t kMaxMediaBytes = 8388608;

struct MediaSettings {
  std::string base_url = QEV_RELEASE_MEDIA_BASE;  // ends in "/whatsnew"
  std::uint64_t max_bytes = kMaxMediaBytes;
  std::chrono::milliseconds timeout = std::chrono::minutes(2);
  std::string extra_trust_pem;  // tests only
};

// The file's bytes, from the cache or the server; or the error text.
tavro::support::Result<std::string, std::string> whats_new_media(
    const std::filesystem::path& cache_root, std::string_view app, std::string_view version,
    std::string_view file, const MediaSettings& settings);

// `whats_new_from_native`: whether the application asks the settings page to
// show the release notes; always false, since nothing here asks.
void bind_whats_new_from_native(commands::Dispatch& dispatch);

// whats_new_media, with the cache folder of the application `identifier`.
void bind_media_command(surface::App& app, commands::Dispatch& dispatch, std::string identifier,
                        MediaSettings settings = {});

}  // namespace qev::app::updates
