#pragma once
// The launch texts of a send branch's encoder element at a start bitrate and
// of a receive branch's decoder element.
#include <string>

namespace rtc_bridge::impl {

// `element` ("vp8enc", "vp9enc", "openh264enc", "x264enc", ...) with the
// bridge's real-time settings and `bitrate` in bits per second.
std::string encoder_settings(const std::string& element, int bitrate);

// `element` ("vp8dec", "openh264dec", ...) with the bridge's settings.
std::string decoder_settings(const std::string& element);

}  // namespace rtc_bridge::impl
