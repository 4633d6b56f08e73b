#include "media/media_stats.hpp"

namespace rtc_bridge::impl {

void amend_media_stats(nlohmann::json&, PcCore&) {}

}  // namespace rtc_bridge::impl
