#pragma once
// Which encoder serves a video format. The backend of one format is named by
// its parameter "x-qev-video-encoder-backend"; software encoders are the
// installed GStreamer elements, and the only other backend is the pass-through
// sender, which serves an explicit "preencoded" request and nothing else.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/passthrough_encoder.hpp"
#include "codecs/video_format.hpp"

namespace rtc_bridge {

enum class EncoderBackend : std::int32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
  Preencoded = 6,
};

inline constexpr const char* kEncoderBackendParameter = "x-qev-video-encoder-backend";

const char* EncoderBackendName(EncoderBackend kind);
std::optional<EncoderBackend> ParseEncoderBackend(const SdpVideoFormat& format);
SdpVideoFormat StripEncoderBackend(const SdpVideoFormat& format);
SdpVideoFormat WithEncoderBackend(const SdpVideoFormat& format, EncoderBackend kind);

// What serves one format: a software element, or the pass-through sender.
struct EncoderChoice {
  enum class Kind { Software, Passthrough } kind = Kind::Software;
  std::string element;    // the GStreamer encoder, for software
  SdpVideoFormat format;  // the format the encoder was made for
  // Pre-encoded frames that reach a real encoder are dropped (one warning per process).
  bool guarded = true;
};

struct CodecSupport {
  bool supported = false;
  bool power_efficient = false;
};

class VideoEncoderFactory {
 public:
  // `preferred_hw_encoder`: the value of QEV_PREFERRED_HW_ENCODER, if set.
  explicit VideoEncoderFactory(std::optional<std::string> preferred_hw_encoder);
  // Reads QEV_PREFERRED_HW_ENCODER from the environment.
  static VideoEncoderFactory from_environment();

  std::vector<SdpVideoFormat> GetSupportedFormats() const;
  std::vector<SdpVideoFormat> GetImplementations() const;
  CodecSupport QueryCodecSupport(const SdpVideoFormat& format, const std::optional<std::string>& scalability_mode) const;
  std::optional<EncoderChoice> Create(const SdpVideoFormat& format) const;

 private:
  std::optional<EncoderChoice> create_internal(const SdpVideoFormat& format) const;
  std::vector<SdpVideoFormat> software_formats() const;
  PassthroughVideoEncoderFactory passthrough_;
};

// Logs the warning once per process and tells whether this was the first.
bool note_preencoded_frame_at_real_encoder();

struct DecoderChoice {
  std::string parser;   // empty when the codec needs none
  std::string decoder;
};

class VideoDecoderFactory {
 public:
  VideoDecoderFactory();
  // Test seam: the element names probed for H.264, in order of preference.
  explicit VideoDecoderFactory(std::vector<std::string> h264_decoders);
  bool h264_available() const { return h264_; }
  std::vector<SdpVideoFormat> GetSupportedFormats() const;
  CodecSupport QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const;
  std::optional<DecoderChoice> Create(const SdpVideoFormat& format) const;

 private:
  void probe(const std::vector<std::string>& candidates);
  bool h264_ = false;
  std::string h264_decoder_;
};

}  // namespace rtc_bridge
