#pragma once
// Local video of the backend. Every native video source shows black at 10
// frames per second until its first real frame (an idle track for as long as
// it lives), so a receiver always has a picture to decode.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qev/rtc/media.hpp"
#include "qev/rtc/video.hpp"
#include "rtc_bridge/video.hpp"

namespace qev::rtc::native {

class NativeLocalTrack;

// A stack video source and the count of real frames handed to it.
struct VideoFeed {
  std::shared_ptr<rtc_bridge::VideoTrackSource> native;
  std::atomic<std::uint64_t> delivered{0};
};

// "the size of a video source is not 0" / "... is above 8192" as InvalidArgument.
tavro::support::Result<void, RtcError> check_source_size(std::uint32_t width, std::uint32_t height);

// Makes the stack source and starts its keep-alive task on `executor`.
std::shared_ptr<VideoFeed> make_video_feed(boost::asio::any_io_executor executor, PixelSize size, bool screencast);
// The stack source as the track holds it; it keeps the whole feed alive.
std::shared_ptr<rtc_bridge::VideoTrackSource> feed_source(const std::shared_ptr<VideoFeed>& feed);
// Stamps the buffer with the wall clock, counts it and hands it over.
void deliver(VideoFeed& feed, const rtc_bridge::I420Buffer& buffer);

// Packed 4-byte pixels (selector 0 or 1) to I420; nothing when the frame does not hold up.
std::unique_ptr<rtc_bridge::I420Buffer> packed_to_i420(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                                       const std::uint8_t* bytes, std::size_t length,
                                                       std::uint8_t selector);
// Any camera format to I420; nothing when the frame is refused.
std::unique_ptr<rtc_bridge::I420Buffer> camera_to_i420(const CameraFrame& frame);

class CameraSource final : public RtcCameraSource {
 public:
  CameraSource(std::shared_ptr<VideoFeed> feed, PixelSize size) : feed_(std::move(feed)), size_(size) {}
  void push(CameraFrame frame) override;
  std::string debug_text() const override;
  PixelSize size() const override { return size_; }
  std::uint64_t captured() const { return captured_.load(); }
  std::uint64_t rejected() const { return rejected_.load(); }

 private:
  std::shared_ptr<VideoFeed> feed_;
  PixelSize size_;
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

class ScreenSource final : public RtcScreenSource {
 public:
  ScreenSource(std::shared_ptr<VideoFeed> feed, std::shared_ptr<NativeLocalTrack> track, PixelSize size)
      : feed_(std::move(feed)), track_(std::move(track)), size_(size) {}
  std::string debug_text() const override;
  tavro::support::Result<void, RtcError> push_frame(ScreenFrame frame) override;
  PixelSize size() const override { return size_; }
  void close() override;

 private:
  std::shared_ptr<VideoFeed> feed_;
  std::shared_ptr<NativeLocalTrack> track_;
  PixelSize size_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace qev::rtc::native
