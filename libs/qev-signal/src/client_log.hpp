#pragma once
// The driver and its socket tasks log under the client's one target.
#include <string_view>

namespace qev::signal::impl {

inline constexpr std::string_view kLog = "qev_signal::client";

}  // namespace qev::signal::impl
