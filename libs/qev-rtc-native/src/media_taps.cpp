/*
 * Carries remote audio and video from the stack's callbacks to the engine's consumers. Each start
 * function makes a queue and a tap, then spawns a coroutine that attaches a native sink on its
 * first run. The sink's observer pushes items into the queue, and the coroutine awaits them,
 * checks or converts them and calls the consumer. Stopping the tap detaches the sink and closes
 * the queue, which ends the coroutine.
 */
#include "media_taps.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mailbox.hpp"
#include "peer_shared.hpp"
#include "qev/log/log.hpp"
#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/video.hpp"

namespace qev::rtc::native::impl {
namespace {

// Owns its samples, so it stays valid after the callback that delivered them has returned. A rate
// or channel count of 0 marks a block that run_audio skips.
struct AudioBlock {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Holds the queue and not the tap. The tap owns the sink that owns this observer, so a pointer
// back to the tap would form a cycle and keep them all alive.
class AudioObserver final : public rtc_bridge::AudioSinkObserver {
 public:
  explicit AudioObserver(std::shared_ptr<TapQueue<AudioBlock>> q) : q_(std::move(q)) {}
  void on_data(const std::int16_t* samples, std::int32_t rate, std::size_t channels,
               std::size_t frames) override {
    AudioBlock b;
    if (samples && frames > 0 && channels > 0)
      b.samples.assign(samples, samples + frames * channels);
    b.sample_rate = rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
    // A count that does not fit 16 bits becomes 0 and so unusable, instead of wrapping to a
    // plausible small number.
    b.channels = channels <= 0xFFFF ? static_cast<std::uint16_t>(channels) : 0;
    q_->push(std::move(b));
  }

 private:
  std::shared_ptr<TapQueue<AudioBlock>> q_;
};

class VideoObserver final : public rtc_bridge::VideoSinkObserver {
 public:
  explicit VideoObserver(std::shared_ptr<TapQueue<std::unique_ptr<rtc_bridge::VideoFrame>>> q)
      : q_(std::move(q)) {}
  void on_frame(std::unique_ptr<rtc_bridge::VideoFrame> frame) override {
    // The frame is moved, not copied. A null frame is queued too, and run_video counts it as
    // unconverted.
    q_->push(std::move(frame));
  }

 private:
  std::shared_ptr<TapQueue<std::unique_ptr<rtc_bridge::VideoFrame>>> q_;
};

// One tap: Track is the bridge's track type, Sink its sink, Item the queue's.
template <class Track, class NativeSink, class Item>
class Tap final : public TapTask,
                  public std::enable_shared_from_this<Tap<Track, NativeSink, Item>> {
 public:
  Tap(std::shared_ptr<Track> track, std::shared_ptr<TapQueue<Item>> queue)
      : track_(std::move(track)), queue_(std::move(queue)) {}

  // On the task's first run; false when stopped before.
  bool attach(std::shared_ptr<NativeSink> sink) {
    // The stop flag is tested and the sink added under one lock. Either stop came first and
    // nothing is attached, or stop has to wait and then finds the sink to remove.
    std::lock_guard lock(mu_);
    if (stopped_.load()) return false;
    sink_ = std::move(sink);
    track_->add_sink(sink_);
    return true;
  }
  void stop() override {
    // Set before the lock is taken, so an attach that gets the lock after stop has released it
    // sees the flag.
    stopped_.store(true);
    std::shared_ptr<NativeSink> sink;
    {
      std::lock_guard lock(mu_);
      // Moving the sink out makes a second stop harmless: it finds null and removes nothing. The
      // run loops rely on this, as they call stop again when they end.
      sink = std::move(sink_);
    }
    if (sink) track_->remove_sink(sink);
    // This call wakes a coroutine parked in next with an empty result; close_consumer wakes
    // nobody. The second call then clears what is queued and makes later pushes drop their item.
    queue_->mailbox->close_producers();
    queue_->mailbox->close_consumer();
  }
  bool stopped() const { return stopped_.load(); }
  TapQueue<Item>& queue() { return *queue_; }
  const std::shared_ptr<TapQueue<Item>>& queue_ptr() const { return queue_; }

 private:
  std::shared_ptr<Track> track_;
  std::shared_ptr<TapQueue<Item>> queue_;
  // Guards sink_ only. The stop flag is atomic because the run loops read it without this lock.
  std::mutex mu_;
  std::shared_ptr<NativeSink> sink_;
  std::atomic<bool> stopped_{false};
};

// A consumer that throws loses that one item, not the stream: the loop goes
// on, and the failure is logged at its first and every 100th time.
template <class Deliver>
void deliver_guarded(const char* what, std::uint64_t& failures, Deliver deliver) {
  try {
    CallbackScope scope;
    deliver();
    return;
  } catch (const std::exception& e) {
    // The increment sits in the condition, so failures that are not logged are counted as well.
    if (overflow_warned(++failures)) {
      QEV_WARN(kPeerTarget).u64("failures", failures).msg("{} consumer failed: {}", what, e.what());
    }
  } catch (...) {
    if (overflow_warned(++failures)) {
      QEV_WARN(kPeerTarget).u64("failures", failures).msg("{} consumer failed", what);
    }
  }
}

using AudioTap = Tap<rtc_bridge::AudioTrack, rtc_bridge::NativeAudioSink, AudioBlock>;
using VideoItem = std::unique_ptr<rtc_bridge::VideoFrame>;
using VideoTap = Tap<rtc_bridge::VideoTrack, rtc_bridge::NativeVideoSink, VideoItem>;

// The coroutine runs detached, so its by-value parameters are what keep the tap and the consumer
// alive until it ends.
boost::asio::awaitable<void> run_audio(std::shared_ptr<AudioTap> tap,
                                       std::shared_ptr<RemoteAudioSink> consumer) {
  auto observer = std::make_unique<AudioObserver>(tap->queue_ptr());
  // Asks the bridge for 48000 Hz mono. A false result means stop has already run, so there is
  // nothing to undo.
  if (!tap->attach(rtc_bridge::new_native_audio_sink(std::move(observer), kTapSampleRate, 1)))
    co_return;
  std::uint64_t failures = 0;
  for (;;) {
    auto block = co_await tap->queue().mailbox->next();
    // An empty result means the queue was closed. The flag also catches a block that was already
    // on its way here when stop ran.
    if (!block || tap->stopped()) break;
    auto samples = std::make_shared<const std::vector<std::int16_t>>(std::move(block->samples));
    // The zero test on channels must come before the remainder, which would otherwise divide by
    // zero. With 2 channels, 960 samples pass and 961 are skipped, since the last frame would be
    // incomplete.
    if (block->sample_rate == 0 || block->channels == 0 || samples->size() % block->channels != 0)
      continue;
    deliver_guarded("remote audio", failures, [&] {
      consumer->on_audio(AudioFrame{std::move(samples), block->sample_rate, block->channels});
    });
  }
  tap->stop();
}

boost::asio::awaitable<void> run_video(std::shared_ptr<VideoTap> tap,
                                       std::shared_ptr<RemoteVideoSink> consumer,
                                       std::shared_ptr<std::atomic<std::uint64_t>> unconverted) {
  // Frame times count from this coroutine's first run and are taken when a frame leaves the queue,
  // so time spent waiting there is included.
  const auto start = std::chrono::steady_clock::now();
  auto observer = std::make_unique<VideoObserver>(tap->queue_ptr());
  if (!tap->attach(rtc_bridge::new_native_video_sink(std::move(observer)))) co_return;
  std::uint64_t failures = 0;
  for (;;) {
    auto frame = co_await tap->queue().mailbox->next();
    if (!frame || tap->stopped()) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ns = elapsed.count() > 0
                        ? static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                        : 0;
    // A null frame and a failed conversion end the same way: counted for the caller, with the
    // stream going on.
    auto image = *frame ? frame_from_remote(**frame, ns) : std::nullopt;
    if (!image) {
      unconverted->fetch_add(1);
      continue;
    }
    deliver_guarded("remote video", failures, [&] { consumer->on_frame(std::move(*image)); });
  }
  tap->stop();
}

// Rounds up, so 5 gives 3 and 4 gives 2. Adding 1 before halving would wrap to 0 at the largest
// value.
std::uint32_t half_up(std::uint32_t v) {
  return v / 2 + (v & 1u);
}

// Rows of one plane, back to back; a row that would run past either plane is left zero.
void copy_plane(std::uint8_t* out, std::uint32_t row_bytes, std::uint32_t rows,
                const std::uint8_t* in, int stride) {
  if (!in || stride <= 0) return;
  // The input must hold stride times rows bytes; no length is passed to check it. The sums are
  // done in 64 bits so that large sizes do not wrap.
  const std::uint64_t source_end = std::uint64_t(stride) * rows;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t from = std::uint64_t(stride) * r;
    // With stride 4, 3 rows and 6 bytes a row, the plane ends at 12: rows 0 and 1 end at 6 and 10
    // and are copied, row 2 would end at 14 and is skipped.
    if (from + row_bytes > source_end) continue;
    std::memcpy(out + std::uint64_t(row_bytes) * r, in + from, row_bytes);
  }
}

}  // namespace

bool overflow_warned(std::uint64_t lost) {
  // Callers increment before asking, because 0 would also give true.
  return lost == 1 || lost % 100 == 0;
}

std::shared_ptr<TapTask> start_audio_tap(boost::asio::any_io_executor executor,
                                         std::shared_ptr<RemoteAudioSink> sink,
                                         std::shared_ptr<rtc_bridge::AudioTrack> track) {
  auto queue = std::make_shared<TapQueue<AudioBlock>>(
      kAudioTapBlocks, "native audio stream queue overflow; dropped ");
  auto tap = std::make_shared<AudioTap>(std::move(track), std::move(queue));
  // The sink is attached when the coroutine first runs, not here, so the returned tap may be
  // stopped before it ever attaches.
  boost::asio::co_spawn(executor, run_audio(tap, std::move(sink)), boost::asio::detached);
  return tap;
}

std::shared_ptr<TapTask> start_video_tap(boost::asio::any_io_executor executor,
                                         std::shared_ptr<RemoteVideoSink> sink,
                                         std::shared_ptr<rtc_bridge::VideoTrack> track,
                                         std::shared_ptr<std::atomic<std::uint64_t>> unconverted) {
  auto queue = std::make_shared<TapQueue<VideoItem>>(
      kVideoTapFrames, "native video stream queue overflow; dropped ");
  auto tap = std::make_shared<VideoTap>(std::move(track), std::move(queue));
  boost::asio::co_spawn(executor, run_video(tap, std::move(sink), std::move(unconverted)),
                        boost::asio::detached);
  return tap;
}

std::optional<media::FrameImage> frame_from_planes(std::uint32_t width, std::uint32_t height,
                                                   const std::uint8_t* y, int stride_y,
                                                   const std::uint8_t* u, int stride_u,
                                                   const std::uint8_t* v, int stride_v,
                                                   std::uint64_t captured_ns) {
  if (width == 0 || height == 0) return std::nullopt;
  // Chroma sides round up so that odd sizes keep their last column and row. A 5 x 3 frame has 3 x
  // 2 chroma planes: 15 + 6 + 6 = 27 bytes, with U at 15 and V at 21.
  const std::uint32_t cw = half_up(width), ch = half_up(height);
  const std::uint64_t luma = std::uint64_t(width) * height, chroma = std::uint64_t(cw) * ch;
  std::vector<std::uint8_t> bytes(luma + 2 * chroma, 0);
  copy_plane(bytes.data(), width, height, y, stride_y);
  copy_plane(bytes.data() + luma, cw, ch, u, stride_u);
  copy_plane(bytes.data() + luma + chroma, cw, ch, v, stride_v);
  // The rows were packed without padding, so the stride handed on is the width, whatever the
  // strides of the input were.
  auto image = media::FrameImage::make(width, height, media::PixelLayout::I420, width, captured_ns,
                                       std::move(bytes));
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::optional<media::FrameImage> frame_from_remote(const rtc_bridge::VideoFrame& frame,
                                                   std::uint64_t captured_ns) {
  auto i420 = frame.video_frame_buffer()->to_i420();
  // Tested while still signed: after the casts below, a negative side would pass as a huge one.
  if (!i420 || i420->width() <= 0 || i420->height() <= 0) return std::nullopt;
  return frame_from_planes(static_cast<std::uint32_t>(i420->width()),
                           static_cast<std::uint32_t>(i420->height()), i420->data_y(),
                           i420->stride_y(), i420->data_u(), i420->stride_u(), i420->data_v(),
                           i420->stride_v(), captured_ns);
}

}  // namespace qev::rtc::native::impl
