#pragma once
// A pre-encoded access unit travelling as a video frame. Producers make them;
// the video track source stamps its identity and a frame id on each one it
// delivers, and the pass-through sender reads them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc_bridge/frame_data.hpp"

namespace rtc_bridge {

// Rates the sender asks of the producer; written by the pass-through sender.
struct EncodedRateControlState {
  std::mutex mu;
  bool changed = false;
  std::uint64_t bitrate_bps = 0;
  double framerate_fps = 0.0;
};

// The buffer's own codec codes, apart from every other codec numbering.
enum class EncodedCodec : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };
enum class EncodedFrameKind : std::int32_t { Key = 0, Delta = 1 };

class EncodedVideoFrameBuffer final : public impl::FrameData {
 public:
  EncodedVideoFrameBuffer(EncodedCodec codec, EncodedFrameKind kind,
                          std::shared_ptr<const std::vector<std::uint8_t>> bytes, int width, int height,
                          std::shared_ptr<std::atomic<bool>> keyframe_request = nullptr,
                          std::shared_ptr<EncodedRateControlState> rates = nullptr)
      : codec_(codec), kind_(kind), bytes_(std::move(bytes)), width_(width), height_(height),
        keyframe_request_(std::move(keyframe_request)), rates_(std::move(rates)) {}

  VideoFrameBufferType type() const override { return VideoFrameBufferType::Native; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  EncodedCodec codec() const { return codec_; }
  EncodedFrameKind kind() const { return kind_; }
  const std::shared_ptr<const std::vector<std::uint8_t>>& bytes() const { return bytes_; }
  const std::shared_ptr<std::atomic<bool>>& keyframe_request() const { return keyframe_request_; }
  const std::shared_ptr<EncodedRateControlState>& rates() const { return rates_; }

  // Written by the delivering source.
  std::uintptr_t source_id = 0;
  std::uint64_t frame_id = 0;

 private:
  EncodedCodec codec_;
  EncodedFrameKind kind_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  int width_, height_;
  std::shared_ptr<std::atomic<bool>> keyframe_request_;
  std::shared_ptr<EncodedRateControlState> rates_;
};

}  // namespace rtc_bridge
