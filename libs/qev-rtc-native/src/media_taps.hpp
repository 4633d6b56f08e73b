#pragma once
// Remote media taps: a sink on a remote track copies (audio) or moves (video)
// each item into a small queue that loses its oldest item when full; a task
// on the runtime converts and hands each item to the engine's consumer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "mailbox.hpp"
#include "qev/log/log.hpp"
#include "qev/media/frame_image.hpp"
#include "qev/rtc/remote_media.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtc_bridge/video_frame.hpp"

namespace qev::rtc::native::impl {

inline constexpr std::size_t kAudioTapBlocks = 20;
inline constexpr std::size_t kVideoTapFrames = 4;
inline constexpr std::uint32_t kTapSampleRate = 48000;

// A running tap. Stopping it detaches the sink; the consumer is not called
// again once `stop` has returned (a call already running finishes).
class TapTask {
 public:
  virtual ~TapTask() = default;
  virtual void stop() = 0;
};

std::shared_ptr<TapTask> start_audio_tap(boost::asio::any_io_executor executor, std::shared_ptr<RemoteAudioSink> sink,
                                         std::shared_ptr<rtc_bridge::AudioTrack> track);
std::shared_ptr<TapTask> start_video_tap(boost::asio::any_io_executor executor, std::shared_ptr<RemoteVideoSink> sink,
                                         std::shared_ptr<rtc_bridge::VideoTrack> track,
                                         std::shared_ptr<std::atomic<std::uint64_t>> unconverted);

// An I420 frame of the frame pipeline from three planes (rows that would run
// past their plane stay zero); nothing when a side is 0 or the pipeline refuses.
std::optional<media::FrameImage> frame_from_planes(std::uint32_t width, std::uint32_t height, const std::uint8_t* y,
                                                   int stride_y, const std::uint8_t* u, int stride_u,
                                                   const std::uint8_t* v, int stride_v, std::uint64_t captured_ns);
// A remote frame in I420; nothing when the stack cannot give it in that form.
std::optional<media::FrameImage> frame_from_remote(const rtc_bridge::VideoFrame& frame, std::uint64_t captured_ns);

// The overflow warning is written at the first loss and at every 100th.
bool overflow_warned(std::uint64_t lost);

// The queue side of a stream: the media thread's only work is this push.
template <class T>
struct TapQueue {
  TapQueue(std::size_t capacity, const char* what) : mailbox(std::make_shared<Mailbox<T>>(capacity)), text(what) {}
  void push(T item) {
    if (!mailbox->push_dropping_oldest(std::move(item))) return;
    const auto n = lost.fetch_add(1) + 1;
    if (overflow_warned(n)) {
      QEV_WARN("qev_rtc_libwebrtc::peer").msg("{}{}", text, n);
    }
  }
  std::shared_ptr<Mailbox<T>> mailbox;
  std::atomic<std::uint64_t> lost{0};
  const char* text;
};


}  // namespace qev::rtc::native::impl
