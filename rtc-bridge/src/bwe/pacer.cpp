#include "bwe/pacer.hpp"

#include <gst/video/video.h>

#include <algorithm>
#include <chrono>

#include "media/monotonic.hpp"

namespace rtc_bridge::impl {

void PacingBudget::set_rate(std::int64_t bps, std::int64_t now_us) {
  // The highest lately: an old one gives way to the rate in effect until now.
  if (now_us - high_at_us_ >= kCutWindowUs) {
    high_bps_ = rate_bps_;
    high_at_us_ = now_us;
  }
  rate_bps_ = std::max(bps, kMinPacingBps);
  if (rate_bps_ * 2 < high_bps_) {
    // What waits was encoded for a link that is no longer there: sent at the
    // new rate it would queue for seconds, sent faster it fills the link.
    // A further cut while the first holds (the estimate comes down in steps)
    // only pauses: what waits then is what came at the rate, often the
    // keyframe that mends the first drop, and dropping it breaks the picture
    // again for as long as another keyframe takes at the lower rate.
    const bool holding = cut_at_us_ >= 0 && now_us - cut_at_us_ < kCutHoldUs;
    cut_at_us_ = now_us;
    drop_pending_ = drop_pending_ || !holding;
    deadline_us_ = 0;
    free_at_us_ = std::max(free_at_us_, now_us + kCutPauseUs + kPacerBurstUs);
    high_bps_ = rate_bps_;
    high_at_us_ = now_us;
  } else if (rate_bps_ >= high_bps_) {
    high_bps_ = rate_bps_;
    high_at_us_ = now_us;
  }
}

std::size_t PacingBudget::queue_bound() const {
  return static_cast<std::size_t>(rate_bps_ * kMaxPacerDelayUs / 8 / 1'000'000);
}

std::int64_t PacingBudget::book(std::int64_t now_us, std::size_t bytes, std::size_t waiting_bytes,
                                std::uint64_t pts) {
  if (size_drop_since_ >= 0) {
    const bool kept = keep_from_pts_ != kNoPts && pts != kNoPts && pts >= keep_from_pts_;
    if (!kept && now_us - size_drop_since_ < kSizeDropMostUs) {
      // A cut's drop is taken in this one: what it would drop goes here, and
      // after it the new size's keyframe must leave.
      drop_pending_ = false;
      drop_left_ = 0;
      return kDropped;
    }
    // No keyframe came in time: what follows cannot be decoded without one,
    // so this ends as a cut's drop does, which asks for one at once.
    if (!kept) drop_pending_ = true;
    size_drop_since_ = -1;
    keep_from_pts_ = kNoPts;
  }
  bool starts = false;
  if (drop_pending_) {
    drop_pending_ = false;
    drop_left_ = bytes + waiting_bytes;
    starts = true;
  }
  if (drop_left_ > 0) {
    drop_left_ -= std::min(drop_left_, bytes);
    return starts ? kDropStarts : kDropped;
  }
  // More waiting than the rate sends in the longest delay: faster, so that
  // all of it is gone by a deadline, which holds until the queue ran empty.
  // Not after a cut: the encoder's first frames at the new rate overshoot it.
  const auto queued_bits = static_cast<std::int64_t>(bytes + waiting_bytes) * 8;
  const bool holding = cut_at_us_ >= 0 && now_us - cut_at_us_ < kCutHoldUs;
  if (deadline_us_ == 0 && !holding && queued_bits * 1'000'000 / rate_bps_ > kMaxPacerDelayUs)
    deadline_us_ = now_us + kMaxPacerDelayUs;
  std::int64_t rate = rate_bps_;
  if (deadline_us_ != 0)
    rate = std::max(rate,
                    queued_bits * 1'000'000 / std::max<std::int64_t>(deadline_us_ - now_us, 1'000));
  if (waiting_bytes == 0) deadline_us_ = 0;
  const std::int64_t leave = std::max(now_us, free_at_us_ - kPacerBurstUs);
  free_at_us_ =
      std::max(free_at_us_, now_us) + static_cast<std::int64_t>(bytes) * 8 * 1'000'000 / rate;
  return leave;
}

void PacingBudget::size_changed(std::int64_t now_us, int width, int height, bool halved) {
  // A drop under way waits for the keyframe of the newest size (the encoder
  // restarts at each), still within its first second.
  if (size_drop_since_ < 0 && !halved) return;
  if (size_drop_since_ < 0) size_drop_since_ = now_us;
  size_drop_width_ = width;
  size_drop_height_ = height;
  keep_from_pts_ = kNoPts;
}

void PacingBudget::keyframe_made(std::uint64_t pts, int width, int height) {
  // A keyframe the encoder still made at the old size is not the one.
  if (size_drop_since_ >= 0 && keep_from_pts_ == kNoPts && width == size_drop_width_ &&
      height == size_drop_height_)
    keep_from_pts_ = pts;
}

std::int64_t key_request_interval_us(std::int64_t leave_us) {
  return std::clamp(2 * leave_us, kKeyRequestSpacingUs, kMostKeyRequestSpacingUs);
}

std::int64_t PacingBudget::sending_time(std::int64_t now_us, std::size_t bytes) const {
  const std::int64_t at_rate = static_cast<std::int64_t>(bytes) * 8 * 1'000'000 / rate_bps_;
  const bool holding = cut_at_us_ >= 0 && now_us - cut_at_us_ < kCutHoldUs;
  return holding ? at_rate : std::min(at_rate, kMaxPacerDelayUs);
}

std::int64_t Pacer::sending_time(std::size_t bytes) {
  std::lock_guard lock(mu_);
  return budget_.sending_time(monotonic_us(), bytes);
}

void Pacer::set_bitrate(int bps, double factor) {
  std::size_t bound = 0;
  {
    std::lock_guard lock(mu_);
    budget_.set_rate(static_cast<std::int64_t>(bps * factor), monotonic_us());
    bound = budget_.queue_bound();
  }
  bound_queue(bound);
}

void Pacer::bound_queue(std::size_t bytes) {
  if (auto* queue = static_cast<GstElement*>(g_weak_ref_get(&queue_))) {
    g_object_set(queue, "max-size-bytes", static_cast<guint>(bytes), nullptr);
    gst_object_unref(queue);
  }
}

void Pacer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

void Pacer::size_changed(int width, int height, bool halved) {
  std::lock_guard lock(mu_);
  budget_.size_changed(monotonic_us(), width, height, halved);
}

void Pacer::keyframe_made(std::uint64_t pts, int width, int height) {
  std::lock_guard lock(mu_);
  budget_.keyframe_made(pts, width, height);
}

Pacer::Paced Pacer::wait(std::size_t bytes, std::size_t waiting_bytes, std::uint64_t pts) {
  std::unique_lock lock(mu_);
  if (stopped_) return Paced::Sent;
  const std::int64_t now = monotonic_us();
  const std::int64_t leave = budget_.book(now, bytes, waiting_bytes, pts);
  if (leave == kDropStarts) return Paced::FirstDropped;
  if (leave == kDropped) return Paced::Dropped;
  paced_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (leave > now)
    stopped_cv_.wait_for(lock, std::chrono::microseconds(leave - now), [this] { return stopped_; });
  return Paced::Sent;
}

namespace {

struct Watched {
  std::shared_ptr<Pacer> pacer;
  GstElement* queue;  // the probe's pad's element: alive while the probe is
  std::function<void()> on_drop;
};

// Packets, or a list of them (paced as one), leaving the queue. The time
// they leave for the transport is noted after the RTP session (SendTimes):
// their media times stay the frames' own, which the sender reports map to.
GstPadProbeReturn on_paced(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  guint waiting = 0;
  g_object_get(watched->queue, "current-level-bytes", &waiting, nullptr);
  using Paced = Pacer::Paced;
  Paced paced = Paced::Sent;
  const auto pts_of = [](GstBuffer* b) {
    return b && GST_BUFFER_PTS_IS_VALID(b) ? GST_BUFFER_PTS(b) : kNoPts;
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
      paced = watched->pacer->wait(gst_buffer_get_size(buffer), waiting, pts_of(buffer));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    // A list that reaches the keyframe is kept whole: its last packet's time.
    const guint length = gst_buffer_list_length(list);
    GstBuffer* last = length > 0 ? gst_buffer_list_get(list, length - 1) : nullptr;
    paced = watched->pacer->wait(gst_buffer_list_calculate_size(list), waiting, pts_of(last));
  }
  if (paced == Paced::FirstDropped && watched->on_drop) watched->on_drop();
  return paced == Paced::Sent ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

}  // namespace

KeyHold::KeyHold(GstElement* encoder) { g_weak_ref_init(&encoder_, encoder); }

KeyHold::~KeyHold() { g_weak_ref_clear(&encoder_); }

void KeyHold::set_property(std::uint64_t ns) {
  if (auto* encoder = static_cast<GstElement*>(g_weak_ref_get(&encoder_))) {
    g_object_set(encoder, kKeyRequestInterval, static_cast<guint64>(ns), nullptr);
    gst_object_unref(encoder);
  }
}

void KeyHold::set_interval(std::uint64_t ns) {
  std::lock_guard lock(mu_);
  if (ns == interval_ns_) return;
  interval_ns_ = ns;
  if (!refreshing_) set_property(ns);
}

void KeyHold::refresh() {
  {
    std::lock_guard lock(mu_);
    refreshing_ = true;
    set_property(0);
  }
  // An upstream event takes only the encoder's object lock, never its stream
  // lock, which its thread may hold while it waits for the pacer's queue.
  auto* encoder = static_cast<GstElement*>(g_weak_ref_get(&encoder_));
  if (!encoder) return;
  if (GstPad* src = gst_element_get_static_pad(encoder, "src")) {
    gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(src);
  }
  gst_object_unref(encoder);
}

void KeyHold::keyframe_made(std::size_t bytes) {
  keyframe_bytes_.store(bytes, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (!refreshing_) return;
  refreshing_ = false;
  set_property(interval_ns_);
}

void Pacer::watch(GstElement* queue, const std::shared_ptr<Pacer>& pacer,
                  std::function<void()> on_drop) {
  GstPad* src = gst_element_get_static_pad(queue, "src");
  if (!src) return;
  g_weak_ref_set(&pacer->queue_, queue);
  std::size_t bound = 0;
  {
    std::lock_guard lock(pacer->mu_);
    bound = pacer->budget_.queue_bound();
  }
  pacer->bound_queue(bound);
  gst_pad_add_probe(
      src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_paced,
      new Watched{pacer, queue, std::move(on_drop)}, [](gpointer p) { delete static_cast<Watched*>(p); });
  gst_object_unref(src);
}

}  // namespace rtc_bridge::impl
