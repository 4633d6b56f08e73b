// Camera and screen sources, the idle track and the keep-alive frames.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qev/rtc_native/audio.hpp"
#include "qev/rtc_native/video.hpp"

namespace qev::rtc::native {
namespace {

constexpr auto kKeepAliveInterval = std::chrono::milliseconds(100);

std::int64_t now_us() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 stamps 0 rather than a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(t).count());
}

// Stamps the frame with the wall clock at hand-over, so keep_alive can send the same black buffer
// again and again with new times.
void hand_over(rtc_bridge::VideoTrackSource& source, const rtc_bridge::I420Buffer& buffer) {
  auto builder = rtc_bridge::new_video_frame_builder();
  builder->set_video_frame_buffer(buffer.as_buffer());
  builder->set_timestamp_us(now_us());
  builder->set_rotation(0);
  source.on_captured_frame(*builder->build());
}

// Black frames until the first real one, or for as long as the feed lives.
boost::asio::awaitable<void> keep_alive(std::weak_ptr<VideoFeed> weak, PixelSize size) {
  const int w = static_cast<int>(size.width);
  const int c = static_cast<int>((size.width + 1) / 2);
  // Made once and reused for every black frame; if it cannot be made, the loop ends on its first
  // pass.
  auto black = rtc_bridge::new_black_i420_buffer(w, static_cast<int>(size.height), w, c, c);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      // The strong reference lives only inside this block. Held across the wait below, it would
      // keep the feed alive for good; this way the loop ends at the first wake-up after the last
      // owner is gone.
      auto feed = weak.lock();
      if (!feed || feed->delivered.load() > 0 || !black) co_return;
      hand_over(*feed->native, *black);
    }
    timer.expires_after(kKeepAliveInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Accepts sides from 1 to kMaxVideoSide, the same range the frame conversions accept.
tavro::support::Result<void, RtcError> check_source_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return tavro::support::err(RtcError::invalid_argument("the size of a video source is not 0"));
  if (width > kMaxVideoSide || height > kMaxVideoSide)
    return tavro::support::err(RtcError::invalid_argument("the size of a video source is above 8192"));
  return {};
}

// The native source must be set before the coroutine starts, since keep_alive uses it on its first
// pass. The coroutine gets a weak pointer and does not own the feed. The size is not checked here;
// check_source_size does that.
std::shared_ptr<VideoFeed> make_video_feed(boost::asio::any_io_executor executor, PixelSize size, bool screencast) {
  auto feed = std::make_shared<VideoFeed>();
  feed->native = rtc_bridge::new_video_track_source(size.width, size.height, screencast);
  boost::asio::co_spawn(executor, keep_alive(feed, size), boost::asio::detached);
  return feed;
}

// Points at the native source but shares ownership of the whole feed, so whoever holds the result
// also keeps the feed and its black frames going.
std::shared_ptr<rtc_bridge::VideoTrackSource> feed_source(const std::shared_ptr<VideoFeed>& feed) {
  return std::shared_ptr<rtc_bridge::VideoTrackSource>(feed, feed->native.get());
}

// Counted before it is handed over, so that keep_alive can see the real frame as early as possible
// and stop.
void deliver(VideoFeed& feed, const rtc_bridge::I420Buffer& buffer) {
  feed.delivered.fetch_add(1);
  hand_over(*feed.native, buffer);
}

// A frame that cannot be converted is dropped and shows only in rejected_; the caller gets no
// error. captured_ goes up after the frame was delivered.
void CameraSource::push(CameraFrame frame) {
  auto buffer = camera_to_i420(frame);
  if (!buffer) {
    rejected_.fetch_add(1);
    return;
  }
  deliver(*feed_, *buffer);
  captured_.fetch_add(1);
}

std::string CameraSource::debug_text() const {
  return fmt::format("CameraSource {{ size: {}, captured: {} }}", qev::rtc::debug_text(size_), captured());
}

std::string ScreenSource::debug_text() const {
  return fmt::format("ScreenSource {{ size: {}, closed: {} }}", qev::rtc::debug_text(size_), closed_.load());
}

// The first check of closed_ spares a useless conversion; the second, under mu_, is the one that
// keeps a frame from being delivered after close() has got the lock.
tavro::support::Result<void, RtcError> ScreenSource::push_frame(ScreenFrame frame) {
  if (closed_.load()) return tavro::support::err(RtcError::closed());
  // The cast below would cut a larger stride to its low 32 bits: 4294967296 + 7680 would pass as
  // 7680.
  if (frame.stride > 0xFFFFFFFFull) return tavro::support::err(RtcError::invalid_argument("screen stride out of range"));
  // A frame without bytes becomes a null pointer, which packed_to_i420 turns into the invalid
  // frame error.
  const auto* data = frame.bytes ? frame.bytes->data() : nullptr;
  const std::size_t length = frame.bytes ? frame.bytes->size() : 0;
  auto buffer = packed_to_i420(frame.width, frame.height, static_cast<std::uint32_t>(frame.stride), data, length,
                               frame.format);
  // The pixels are in the new buffer by now, so this frame's hold on the source bytes ends before
  // waiting for the lock. `data` must not be used after this.
  frame.bytes.reset();
  if (!buffer) return tavro::support::err(RtcError::invalid_argument("invalid screen frame"));
  std::lock_guard lock(mu_);
  if (closed_.load()) return tavro::support::err(RtcError::closed());
  deliver(*feed_, *buffer);
  return {};
}

// closed_ is set before mu_ is taken, so a push that gets the lock later sees it and gives up. A
// repeated call returns at once, without waiting for a push in progress.
void ScreenSource::close() {
  if (closed_.exchange(true)) return;
  track_->set_enabled(false);
  std::lock_guard lock(mu_);  // a push in progress finishes first
}

}  // namespace qev::rtc::native
