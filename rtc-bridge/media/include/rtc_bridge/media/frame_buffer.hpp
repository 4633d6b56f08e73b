#pragma once
// The media stack's video frame buffers: reference-counted, immutable in size,
// shared between sources, encoders, decoders and sinks. The backend never holds
// one directly; it holds the handles of video_frame_buffer.hpp.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc_bridge {

// Kind numbering the backend expects.
enum class VideoFrameBufferType : std::int32_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  I410 = 7,
  NV12 = 8,
};

class PlanarFrameBuffer;

class FrameBuffer : public std::enable_shared_from_this<FrameBuffer> {
 public:
  virtual ~FrameBuffer() = default;
  virtual VideoFrameBufferType type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Planes in memory, or null for a native buffer.
  virtual const PlanarFrameBuffer* planar() const { return nullptr; }
  // This buffer when it already reads as I420 (I420 and I420A), otherwise a
  // converted copy; null for buffers without pixels.
  std::shared_ptr<FrameBuffer> to_i420();
  // A copy cropped to (x, y, w, h) and scaled to (scaled_w, scaled_h), in I420.
  std::shared_ptr<FrameBuffer> crop_and_scale(int x, int y, int w, int h, int scaled_w, int scaled_h);
};

// Up to four planes of samples (Y, U, V, alpha; or Y and interleaved UV for NV12).
// Strides count bytes, except for the 16-bit kinds, whose strides count samples.
class PlanarFrameBuffer : public FrameBuffer {
 public:
  const PlanarFrameBuffer* planar() const override { return this; }
  virtual std::uint8_t* plane(int index) const = 0;
  virtual int stride(int index) const = 0;
  int plane_count() const;
  // Size of a chroma plane for this kind.
  int chroma_width() const;
  int chroma_height() const;
};

// Planes in one block of memory that this object owns.
class OwnedPlanarBuffer final : public PlanarFrameBuffer {
 public:
  // I420 with the given strides (the limits of new_i420_buffer hold; see
  // `valid_i420_layout`). The samples are not initialised.
  static std::shared_ptr<OwnedPlanarBuffer> i420(int width, int height, int stride_y, int stride_u, int stride_v);
  static std::shared_ptr<OwnedPlanarBuffer> i420(int width, int height) {
    return i420(width, height, width, (width + 1) / 2, (width + 1) / 2);
  }
  // Any planar kind with tightly packed planes (tests and conversions).
  static std::shared_ptr<OwnedPlanarBuffer> make(VideoFrameBufferType type, int width, int height);

  VideoFrameBufferType type() const override { return type_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::uint8_t* plane(int index) const override;
  int stride(int index) const override { return strides_[static_cast<std::size_t>(index)]; }

  // Y 0, U and V 128.
  void fill_black();

  OwnedPlanarBuffer(VideoFrameBufferType type, int width, int height, const int (&strides)[4],
                    const std::size_t (&plane_bytes)[4]);

 private:
  VideoFrameBufferType type_;
  int width_;
  int height_;
  int strides_[4] = {};
  std::size_t offsets_[4] = {};
  struct FreeMemory {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, FreeMemory> memory_;
};

// What new_i420_buffer requires: positive size, stride_y >= width, positive
// chroma strides, and a total size that fits a signed 32-bit integer.
bool valid_i420_layout(int width, int height, int stride_y, int stride_u, int stride_v);

// Rate updates that a pass-through encoder writes for the producer of the
// pre-encoded frames of one source.
struct EncodedRateControlState {
  std::mutex mutex;
  bool changed = false;
  std::uint64_t bitrate_bps = 0;
  double framerate_fps = 0;
};

// One pre-encoded access unit, travelling the frame path as a native buffer.
class EncodedVideoFrameBuffer final : public FrameBuffer {
 public:
  // Codec codes of this class.
  static constexpr std::int32_t kH264 = 0;
  static constexpr std::int32_t kH265 = 1;
  static constexpr std::int32_t kVp8 = 2;
  static constexpr std::int32_t kVp9 = 3;
  static constexpr std::int32_t kAv1 = 4;
  // Kind codes.
  static constexpr std::int32_t kKeyFrame = 0;
  static constexpr std::int32_t kDeltaFrame = 1;

  EncodedVideoFrameBuffer(std::int32_t codec, std::int32_t kind, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                          int width, int height,
                          std::shared_ptr<std::atomic<bool>> keyframe_request = nullptr,
                          std::shared_ptr<EncodedRateControlState> rate_state = nullptr)
      : codec_(codec), kind_(kind), bytes_(std::move(bytes)), width_(width), height_(height),
        keyframe_request_(std::move(keyframe_request)), rate_state_(std::move(rate_state)) {}

  VideoFrameBufferType type() const override { return VideoFrameBufferType::Native; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  std::int32_t codec() const { return codec_; }
  std::int32_t kind() const { return kind_; }
  bool is_keyframe() const { return kind_ == kKeyFrame; }
  // Shared, never copied on the way to the packetizer; may be null.
  const std::shared_ptr<const std::vector<std::uint8_t>>& bytes() const { return bytes_; }
  std::atomic<bool>* keyframe_request() const { return keyframe_request_.get(); }
  EncodedRateControlState* rate_state() const { return rate_state_.get(); }

  // Written by the delivering video track source.
  void set_source(std::uintptr_t source, std::uint64_t frame_id) {
    source_ = source;
    frame_id_ = frame_id;
  }
  std::uintptr_t source() const { return source_; }
  std::uint64_t frame_id() const { return frame_id_; }

 private:
  std::int32_t codec_;
  std::int32_t kind_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  int width_;
  int height_;
  std::shared_ptr<std::atomic<bool>> keyframe_request_;
  std::shared_ptr<EncodedRateControlState> rate_state_;
  std::uintptr_t source_ = 0;
  std::uint64_t frame_id_ = 0;
};

// The encoded buffer behind a frame buffer, or null: a native buffer that is
// an EncodedVideoFrameBuffer.
EncodedVideoFrameBuffer* as_encoded(const std::shared_ptr<FrameBuffer>& buffer);

}  // namespace rtc_bridge
