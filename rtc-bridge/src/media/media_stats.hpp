#pragma once
// Statistics the bridge adds from its own media branches, and the fixes of the
// stack's RTP entries (kind, mid and codec by SSRC).
#include <nlohmann/json.hpp>

namespace rtc_bridge::impl {

struct PcCore;

void amend_media_stats(nlohmann::json& entries, PcCore& pc);

}  // namespace rtc_bridge::impl
