#pragma once
// Every part of the updater logs under one target.
#include <string_view>

namespace qev::updater::impl {

inline constexpr std::string_view kLog = "qev_updater";

}  // namespace qev::updater::impl
