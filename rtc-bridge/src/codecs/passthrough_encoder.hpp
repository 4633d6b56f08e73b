#pragma once
// The pass-through sender of pre-encoded access units: their bytes go to the
// packetizer unchanged (AV1 normalised first). Once a frame goes missing
// between the source and the sender, delta frames are held back until the
// next keyframe, and keyframes are asked of the producer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codecs/video_format.hpp"
#include "rtc_bridge/encoded_frame.hpp"
#include "rtc_bridge/video_frame.hpp"

namespace rtc_bridge {

// Result codes of the encoder operations.
inline constexpr int kCodecOk = 0;
inline constexpr int kCodecError = -1;
inline constexpr int kCodecErrParameter = -4;
inline constexpr int kCodecUninitialized = -7;

struct CodecSpecificInfo {
  VideoCodecType codec = VideoCodecType::Generic;
  bool end_of_picture = true;
  // VP9 (one spatial and one temporal layer, non-flexible mode).
  bool vp9_inter_pic_predicted = false;
  bool vp9_ss_data_available = false;
  std::uint16_t vp9_width = 0, vp9_height = 0;
  int vp9_num_ref_pics = 0;
  // H.264: non-interleaved packetization.
  int h264_packetization_mode = 0;
  std::string av1_scalability_mode;
};

struct EncodedImage {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  int width = 0, height = 0;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t capture_time_ms = 0;
  std::int32_t rotation = 0;
  bool keyframe = false;
};

class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() = default;
  // 0 on success.
  virtual int on_encoded_image(const EncodedImage& image, const CodecSpecificInfo& info) = 0;
  virtual void on_frame_dropped(std::uint32_t rtp_timestamp, int spatial_index, bool end_of_temporal_unit) = 0;
};

struct VideoCodecSettings {
  VideoCodecType codec = VideoCodecType::Generic;
  std::string scalability_mode;
};

struct EncoderInfo {
  std::string implementation_name;
  bool hardware_accelerated = false;
  bool supports_simulcast = false;
  bool trusted_rate_controller = false;
  bool supports_native_handle = false;
  bool scaling_settings_on = true;
};

class PassthroughVideoEncoder {
 public:
  explicit PassthroughVideoEncoder(SdpVideoFormat format);
  int init_encode(const VideoCodecSettings* settings);
  int register_encode_complete_callback(EncodedImageCallback* callback);
  int release();
  int encode(const VideoFrame& frame, bool keyframe_requested);
  void set_rates(std::uint64_t bitrate_bps, double framerate_fps);
  EncoderInfo encoder_info() const;
  VideoCodecType codec() const { return codec_; }

 private:
  bool held(bool keyframe, const EncodedVideoFrameBuffer& buffer);

  SdpVideoFormat format_;
  VideoCodecType codec_;
  std::optional<VideoCodecSettings> settings_;
  EncodedImageCallback* callback_ = nullptr;
  std::vector<std::uint8_t> av1_sequence_header_;
  std::mutex rates_mu_;
  std::uint64_t pending_bitrate_ = 0;
  double pending_framerate_ = 0.0;
  bool rates_changed_ = false;
  bool forwarding_ = false;
  bool has_last_frame_ = false;
  std::uintptr_t last_source_ = 0;
  std::uint64_t last_frame_id_ = 0;
};

// Advertises and creates pass-through encoders.
class PassthroughVideoEncoderFactory {
 public:
  PassthroughVideoEncoderFactory();
  std::vector<SdpVideoFormat> GetSupportedFormats() const { return formats_; }
  struct Support {
    bool supported = false;
    bool power_efficient = false;
  };
  Support QueryCodecSupport(const SdpVideoFormat& format, const std::optional<std::string>& scalability_mode) const;
  std::unique_ptr<PassthroughVideoEncoder> Create(const SdpVideoFormat& format) const;

 private:
  std::vector<SdpVideoFormat> formats_;
};

}  // namespace rtc_bridge
