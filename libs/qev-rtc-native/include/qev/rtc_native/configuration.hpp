#pragma once
// The ICE configuration in the bridge's record: the server entries (an entry
// without credentials gets empty ones), relay-only or all candidate types,
// continual gathering, and the one further switch off.
#include "qev/rtc/ice_config.hpp"
#include "rtc_bridge/records.hpp"

namespace qev::rtc::native {

rtc_bridge::RtcConfiguration to_rtc_configuration(const IceConfig& config);

}  // namespace qev::rtc::native
