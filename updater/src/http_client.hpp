#pragma once
// The HTTP client of the check and the download.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log_target.hpp"
#include "qev/http/client.hpp"
#include "qev/updater/update.hpp"

namespace qev::updater::impl {

inline constexpr std::string_view kUserAgent = "qev-updater/2.13.2";

// `limit` is the request's own time limit; a shorter `timeout` of the caller wins.
tavro::support::Result<http::HttpClient, UpdaterError> updater_client(
    const UpdaterTransport& transport, const Config& config, std::chrono::milliseconds limit,
    std::optional<std::chrono::milliseconds> timeout, const std::optional<std::string>& proxy,
    bool no_proxy);

http::Headers to_http_headers(const HeaderList& headers);
bool has_header(const HeaderList& headers, std::string_view name);

}  // namespace qev::updater::impl
