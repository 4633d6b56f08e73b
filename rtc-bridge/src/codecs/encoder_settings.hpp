#pragma once
// A send branch's encoder element at a start bitrate and a receive branch's
// decoder element, with the bridge's settings.
#include <string>

#include "gst/element_chain.hpp"

namespace rtc_bridge::impl {

// `element` ("vp8enc", "vp9enc", "openh264enc", "x264enc", ...) with the
// bridge's real-time settings and `bitrate` in bits per second.
ElementSpec encoder_settings(const std::string& element, int bitrate);

// `element` ("vp8dec", "openh264dec", ...) with the bridge's settings.
ElementSpec decoder_settings(const std::string& element);

}  // namespace rtc_bridge::impl
