#include "codecs/encoder_settings.hpp"

#include <algorithm>

namespace rtc_bridge::impl {

ElementSpec encoder_settings(const std::string& element, int bitrate) {
  const int kbps = std::max(1, bitrate / 1000);
  ElementSpec e{element};
  if (element == "vp8enc" || element == "vp9enc")
    // A rate buffer of one second (libvpx's default is six) keeps the output
    // near the target over the times the bandwidth estimate looks at, a
    // keyframe within a few frames' worth, and below what a resolution needs
    // the encoder drops frames rather than overrun the path.
    e.set("deadline", "1")
        .set("cpu-used", "8")
        .set("lag-in-frames", "0")
        .set("end-usage", "cbr")
        .set("error-resilient", "default")
        .set("keyframe-max-dist", "3000")
        .set("buffer-size", "1000")
        .set("buffer-initial-size", "500")
        .set("buffer-optimal-size", "600")
        .set("undershoot", "100")
        .set("overshoot", "15")
        .set("max-intra-bitrate", "300")
        .set("dropframe-threshold", "30")
        .set("target-bitrate", std::to_string(bitrate));
  else if (element == "openh264enc")
    e.set("complexity", "low").set("rate-control", "bitrate").set("bitrate", std::to_string(bitrate));
  else if (element == "x264enc")
    e.set("tune", "zerolatency")
        .set("speed-preset", "ultrafast")
        .set("key-int-max", "3000")
        .set("bitrate", std::to_string(kbps));
  return e;
}

ElementSpec decoder_settings(const std::string& element) {
  ElementSpec e{element};
  // libvpx decodes a VP8 frame on several threads only when it comes in
  // several token partitions, and our encoder and browsers send one; left to
  // itself it still starts a thread per core for every stream, which each
  // frame wakes and each connection makes and tears down.
  if (element == "vp8dec") e.set("threads", "1");
  return e;
}

}  // namespace rtc_bridge::impl
