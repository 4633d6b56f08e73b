/*
 * Takes captured frames from a source, fits them to what the attached sinks want and hands them
 * on. VideoSourceCore puts a frame's time on the local clock and copies the sink list under mu_,
 * asks VideoAdapter whether to keep the frame and at what size, then scales and delivers it with
 * the lock released. The lower half wraps this core for the public source, sink and track types; a
 * VideoTrack holds the sinks whose raw pointers the feed calls, so they must leave the feed before
 * they are released.
 */
#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "media/monotonic.hpp"
#include "media/track_core.hpp"
#include "media/video_feed.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge {
namespace impl {
namespace {

// Rounds down to a multiple of alignment but not below alignment itself, so a tiny target cannot
// become a zero size: with 4, 942 gives 940 and 3 gives 4.
int align_down(int v, int alignment) { return std::max(alignment, v - v % alignment); }

thread_local std::uint64_t t_scales = 0;
std::atomic<std::uint64_t> g_scales{0};

}  // namespace

void VideoTrackFeed::add_or_update_sink(VideoSinkInterface* sink, const VideoSinkWants& wants) {
  std::lock_guard lock(mu_);
  bool found = false;
  for (auto& e : sinks_)
    if (e.sink == sink) {
      e.wants = wants;
      found = true;
    }
  if (!found) sinks_.push_back({sink, wants});
}

// Appends without looking for an existing entry, unlike add_or_update_sink, so a sink added twice
// is held twice.
void VideoTrackFeed::add_sink(VideoSinkInterface* sink, const VideoSinkWants& wants) {
  std::lock_guard lock(mu_);
  sinks_.push_back({sink, wants});
}

void VideoTrackFeed::remove_sink(VideoSinkInterface* sink) { remove_sink_and_wait(mu_, sinks_, sink); }

std::size_t VideoTrackFeed::sink_count() {
  std::lock_guard lock(mu_);
  return sinks_.size();
}

void VideoTrackFeed::process_constraints(const VideoConstraints& constraints) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that the sinks are called without this function holding mu_.
    entries = snapshot_locked();
  }
  call_sinks(entries, [&](const Entry& e) { e.sink->on_constraints_changed(constraints); });
}

// Combines the wants into the strictest ones, since one adapted frame serves all sinks: limits of
// 30 and 15 fps give 15. The caller must hold mu_.
VideoSinkWants VideoTrackFeed::aggregate_locked() const {
  VideoSinkWants out;
  for (const auto& e : sinks_) {
    out.rotation_applied = out.rotation_applied || e.wants.rotation_applied;
    out.max_pixel_count = std::min(out.max_pixel_count, e.wants.max_pixel_count);
    out.max_framerate_fps = std::min(out.max_framerate_fps, e.wants.max_framerate_fps);
  }
  return out;
}

void VideoTrackFeed::broadcast(const std::vector<Entry>& entries, const VideoFrame& frame) {
  // Filled for the first sink that needs an upright frame and reused for the others, so one
  // broadcast turns a frame at most once. Native buffers go out as they are, with their rotation
  // still set.
  std::optional<VideoFrame> upright;
  call_sinks(entries, [&](const Entry& e) {
    if (e.wants.rotation_applied && frame.rotation() != 0 && frame.buffer()->type() != VideoFrameBufferType::Native) {
      if (!upright) upright = rotated(frame);
      e.sink->on_frame(*upright);
    } else {
      e.sink->on_frame(frame);
    }
  });
}

std::optional<Adaptation> VideoAdapter::adapt(int width, int height, std::int64_t time_us,
                                              const VideoSinkWants& wants) {
  if (wants.max_framerate_fps <= 0) return std::nullopt;
  if (wants.max_framerate_fps != INT_MAX) {
    // Judged by the target rate, not by the gap to the last frame kept: a
    // source paced upstream to the limit arrives with uneven gaps (33 and
    // 67 ms for 30 fps paced to 20) and must not lose every other frame. The
    // schedule starts half an interval after a frame, which is the tolerance
    // for early frames; a time far off the schedule starts it anew.
    const std::int64_t interval = 1'000'000 / wants.max_framerate_fps;
    // For 20 fps the interval is 50000 us. A first frame at 0 is kept and sets the schedule to
    // 25000; one at 33333 is kept and moves it to 75000; one at 66667 is early and dropped without
    // moving it; one at 100000 is kept. Two of three frames pass, which turns 30 fps into 20.
    if (next_time_us_ && std::llabs(*next_time_us_ - time_us) < 2 * interval) {
      if (time_us < *next_time_us_) return std::nullopt;
      *next_time_us_ += interval;
    } else {
      next_time_us_ = time_us + interval / 2;
    }
  }
  Adaptation a{width, height, 0, 0, width, height};
  // Multiplied in 64 bits, as the product of two large int sides could overflow an int.
  const long long pixels = static_cast<long long>(width) * height;
  if (pixels > wants.max_pixel_count) {
    // The square root spreads the reduction over both sides. 1920x1080 with a limit of 500000
    // pixels gives a scale of about 0.491, so 942x530, aligned down to 940x528, which is 496320
    // pixels.
    const double scale = std::sqrt(static_cast<double>(wants.max_pixel_count) / static_cast<double>(pixels));
    a.out_width = align_down(static_cast<int>(width * scale), 4);
    a.out_height = align_down(static_cast<int>(height * scale), 4);
  }
  return a;
}

void note_scaled() {
  ++t_scales;
  g_scales.fetch_add(1, std::memory_order_relaxed);
}
std::uint64_t scales_on_this_thread() {
  return t_scales;
}
std::uint64_t scales_in_all() {
  return g_scales.load(std::memory_order_relaxed);
}

// Scales the crop rectangle of the buffer into a new I420 buffer. If the conversion or the
// allocation fails, the buffer comes back unchanged, so the frame goes out at its old size instead
// of being lost. The counters rise in either case.
std::shared_ptr<FrameData> crop_and_scale(const std::shared_ptr<FrameData>& buffer, const Adaptation& a) {
  note_scaled();
  VideoFrameBuffer source(buffer);
  auto i420 = source.to_i420();
  if (!i420) return buffer;
  auto out = new_i420_buffer(a.out_width, a.out_height, a.out_width, (a.out_width + 1) / 2, (a.out_width + 1) / 2);
  if (!out) return buffer;
  // The chroma planes of I420 have half the resolution in both directions, so their crop offsets
  // are halved too.
  const int uv_x = a.crop_x / 2, uv_y = a.crop_y / 2;
  libyuv::I420Scale(i420->data_y() + a.crop_y * i420->stride_y() + a.crop_x, i420->stride_y(),
                    i420->data_u() + uv_y * i420->stride_u() + uv_x, i420->stride_u(),
                    i420->data_v() + uv_y * i420->stride_v() + uv_x, i420->stride_v(), a.crop_width, a.crop_height,
                    out->data_y(), out->stride_y(), out->data_u(), out->stride_u(), out->data_v(), out->stride_v(),
                    a.out_width, a.out_height, libyuv::kFilterBox);
  return out->data();
}

VideoFrame rotated(const VideoFrame& frame) {
  auto i420 = frame.video_frame_buffer()->to_i420();
  if (!i420) return frame;
  // A quarter turn swaps the sides: 1280x720 at 90 degrees becomes 720x1280.
  const bool quarter = frame.rotation() == 90 || frame.rotation() == 270;
  const int w = quarter ? i420->height() : i420->width();
  const int h = quarter ? i420->width() : i420->height();
  auto out = new_i420_buffer(w, h, w, (w + 1) / 2, (w + 1) / 2);
  if (!out) return frame;
  libyuv::I420Rotate(i420->data_y(), i420->stride_y(), i420->data_u(), i420->stride_u(), i420->data_v(),
                     i420->stride_v(), out->data_y(), out->stride_y(), out->data_u(), out->stride_u(), out->data_v(),
                     out->stride_v(), i420->width(), i420->height(),
                     static_cast<libyuv::RotationMode>(frame.rotation()));
  // Rotation 0 marks the turn as done; keeping the old value would make a sink turn the picture
  // again.
  return VideoFrame(out->data(), frame.timestamp_us(), 0, frame.rtp_timestamp());
}

VideoSourceCore::VideoSourceCore(bool screencast) : is_screencast(screencast) {}

// Maps capture times onto the local monotonic clock, never going backwards.
std::int64_t VideoSourceCore::align(std::int64_t capture_us) {
  const std::int64_t now = monotonic_us();
  // The first frame fixes the offset for good, so later times keep the spacing of the capture
  // clock. The caller holds mu_, which guards this state.
  if (!offset_us_) offset_us_ = now - capture_us;
  std::int64_t aligned = std::min(capture_us + *offset_us_, now);
  // A repeated or earlier time moves on by 1 us, so the results strictly increase.
  if (aligned <= last_aligned_us_) aligned = last_aligned_us_ + 1;
  last_aligned_us_ = aligned;
  return aligned;
}

bool VideoSourceCore::on_captured_frame(const VideoFrame& frame) {
  std::vector<Entry> entries;
  std::optional<VideoFrame> out;
  std::optional<Adaptation> adaptation;
  std::int64_t aligned = 0;
  const auto& buffer = frame.buffer();
  {
    std::lock_guard lock(mu_);
    aligned = align(frame.timestamp_us());
    entries = snapshot_locked();
    // Encoded frames bypass the adapter, as their payload cannot be scaled or thinned out here.
    // They get their ids and count as delivered even with no sink attached.
    if (auto* encoded = dynamic_cast<EncodedVideoFrameBuffer*>(buffer.get())) {
      encoded->source_id = reinterpret_cast<std::uintptr_t>(this);
      encoded->frame_id = next_frame_id_++;
      out.emplace(buffer, aligned, frame.rotation(), frame.rtp_timestamp());
    } else if (!entries.empty()) {
      // Without sinks a raw frame is not adapted, so it leaves the rate schedule untouched and the
      // function returns false.
      adaptation = adapter_.adapt(buffer->width(), buffer->height(), aligned, aggregate_locked());
    }
  }
  // Scaled after the lock: another thread handing in a frame does not wait for it.
  if (adaptation) {
    std::shared_ptr<FrameData> data = buffer;
    if (adaptation->out_width != buffer->width() || adaptation->out_height != buffer->height())
      data = crop_and_scale(buffer, *adaptation);
    out.emplace(data, aligned, frame.rotation(), frame.rtp_timestamp());
  }
  if (out) {
    broadcast(entries, *out);
    return true;
  }
  // Reached with sinks attached only when the adapter dropped the frame for its rate limit.
  if (!entries.empty()) call_sinks(entries, [](const Entry& e) { e.sink->on_discarded_frame(); });
  return false;
}

namespace {

class SinkAdapter : public VideoSinkInterface {
 public:
  explicit SinkAdapter(std::unique_ptr<VideoSinkObserver> o) : observer_(std::move(o)) {}
  // The observer takes ownership of its frame, so each call makes a VideoFrame of its own.
  void on_frame(const VideoFrame& frame) override { observer_->on_frame(std::make_unique<VideoFrame>(frame)); }
  void on_discarded_frame() override { observer_->on_discarded_frame(); }
  void on_constraints_changed(const VideoConstraints& c) override { observer_->on_constraints_changed(c); }

 private:
  std::unique_ptr<VideoSinkObserver> observer_;
};

}  // namespace
}  // namespace impl

bool VideoTrackSource::on_captured_frame(const VideoFrame& frame, const FrameMetadata&) {
  return core_->on_captured_frame(frame);
}
bool VideoTrackSource::is_screencast() const { return core_->is_screencast; }
std::shared_ptr<std::atomic<bool>> VideoTrackSource::keyframe_request() const { return core_->keyframe_request; }
std::shared_ptr<EncodedRateControlState> VideoTrackSource::rate_state() const { return core_->rate_state; }

std::shared_ptr<VideoTrackSource> new_video_track_source(std::uint32_t, std::uint32_t, bool is_screencast) {
  return std::make_shared<VideoTrackSource>(std::make_shared<impl::VideoSourceCore>(is_screencast));
}

NativeVideoSink::NativeVideoSink(std::unique_ptr<VideoSinkObserver> observer)
    : adapter_(std::make_unique<impl::SinkAdapter>(std::move(observer))) {}
NativeVideoSink::~NativeVideoSink() = default;

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkObserver> observer) {
  return std::make_shared<NativeVideoSink>(std::move(observer));
}

void VideoTrack::add_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  std::lock_guard lock(mu_);
  // The feed gets only a raw pointer; the shared pointer stored below keeps the sink alive while
  // the feed may call it.
  if (core_->video) core_->video->add_sink(sink->sink(), {});
  sinks_.push_back(sink);
}

void VideoTrack::remove_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  std::lock_guard lock(mu_);
  // The feed must let go of the raw pointer before the erase, which may drop the last reference to
  // the sink.
  if (core_->video) core_->video->remove_sink(sink->sink());
  std::erase(sinks_, sink);
}

VideoTrack::~VideoTrack() {
  std::lock_guard lock(mu_);
  if (core_->video)
    for (auto& sink : sinks_) core_->video->remove_sink(sink->sink());
  sinks_.clear();
}

}  // namespace rtc_bridge
