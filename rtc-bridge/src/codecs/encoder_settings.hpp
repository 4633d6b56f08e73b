#pragma once
// The launch text of a send branch's encoder element at a start bitrate.
#include <string>

namespace rtc_bridge::impl {

// `element` ("vp8enc", "vp9enc", "openh264enc", "x264enc", ...) with the
// bridge's real-time settings and `bitrate` in bits per second.
std::string encoder_settings(const std::string& element, int bitrate);

}  // namespace rtc_bridge::impl
