#include "codecs/encoder_settings.hpp"

#include <algorithm>

namespace rtc_bridge::impl {

std::string encoder_settings(const std::string& element, int bitrate) {
  const int kbps = std::max(1, bitrate / 1000);
  if (element == "vp8enc" || element == "vp9enc")
    // A rate buffer of one second (libvpx's default is six) keeps the output
    // near the target over the times the bandwidth estimate looks at, a
    // keyframe within a few frames' worth, and below what a resolution needs
    // the encoder drops frames rather than overrun the path.
    return element +
           " deadline=1 cpu-used=8 lag-in-frames=0 end-usage=cbr error-resilient=default " +
           "keyframe-max-dist=3000 buffer-size=1000 buffer-initial-size=500 "
           "buffer-optimal-size=600 " +
           "undershoot=100 overshoot=15 max-intra-bitrate=300 dropframe-threshold=30 "
           "target-bitrate=" +
           std::to_string(bitrate);
  if (element == "openh264enc")
    return "openh264enc complexity=low rate-control=bitrate bitrate=" + std::to_string(bitrate);
  if (element == "x264enc")
    return "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=3000 bitrate=" +
           std::to_string(kbps);
  return element;
}

std::string decoder_settings(const std::string& element) {
  // libvpx decodes a VP8 frame on several threads only when it comes in
  // several token partitions, and our encoder and browsers send one; left to
  // itself it still starts a thread per core for every stream, which each
  // frame wakes and each connection makes and tears down.
  if (element == "vp8dec") return element + " threads=1";
  return element;
}

}  // namespace rtc_bridge::impl
