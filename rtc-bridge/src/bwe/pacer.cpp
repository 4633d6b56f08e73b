#include "bwe/pacer.hpp"

#include <algorithm>
#include <chrono>

#include "media/monotonic.hpp"

namespace rtc_bridge::impl {

void PacingBudget::set_rate(std::int64_t bps) {
  rate_bps_ = std::max(bps, kMinPacingBps);
}

std::int64_t PacingBudget::book(std::int64_t now_us, std::size_t bytes, std::size_t waiting_bytes) {
  // More waiting than the rate sends in the longest delay: faster, so that
  // all of it is gone by a deadline, which holds until the queue ran empty.
  const auto queued_bits = static_cast<std::int64_t>(bytes + waiting_bytes) * 8;
  if (deadline_us_ == 0 && queued_bits * 1'000'000 / rate_bps_ > kMaxPacerDelayUs)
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

void Pacer::set_bitrate(int bps, double factor) {
  std::lock_guard lock(mu_);
  budget_.set_rate(static_cast<std::int64_t>(bps * factor));
}

void Pacer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

void Pacer::wait(std::size_t bytes, std::size_t waiting_bytes) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  const std::int64_t now = monotonic_us();
  const std::int64_t leave = budget_.book(now, bytes, waiting_bytes);
  if (leave <= now) return;
  stopped_cv_.wait_for(lock, std::chrono::microseconds(leave - now), [this] { return stopped_; });
}

void Pacer::entered() {
  std::lock_guard lock(mu_);
  // The queue holds at most a megabyte; more entries than its packets can be
  // only after a flush this missed.
  if (entered_us_.size() >= 8192) entered_us_.clear();
  entered_us_.push_back(monotonic_us());
}

std::int64_t Pacer::left_after_us() {
  std::lock_guard lock(mu_);
  if (entered_us_.empty()) return 0;
  const std::int64_t spent = monotonic_us() - entered_us_.front();
  entered_us_.pop_front();
  return std::max<std::int64_t>(spent, 0);
}

void Pacer::flushed() {
  std::lock_guard lock(mu_);
  entered_us_.clear();
}

namespace {

struct Watched {
  std::shared_ptr<Pacer> pacer;
  GstElement* queue;  // the probe's pad's element: alive while the probe is
};

// Adds the time spent in the pacer to a packet's time.
GstBuffer* delayed(GstBuffer* buffer, std::int64_t spent_us) {
  if (spent_us <= 0 || !GST_BUFFER_PTS_IS_VALID(buffer)) return buffer;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) += static_cast<GstClockTime>(spent_us) * GST_USECOND;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  return buffer;
}

// Packets, or a list of them (paced as one), leaving the queue. The RTP
// session takes a packet's time as its send time for the transport-wide
// feedback: the time it spent here is added, else the estimator would read
// the pacer's wait as the network's queue. Only that: the sender reports map
// RTP time to this time too, and lip sync at the far end would move by
// whatever else were added. (The RTP header's timestamp stays the frame's.)
GstPadProbeReturn on_paced(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  guint waiting = 0;
  g_object_get(watched->queue, "current-level-bytes", &waiting, nullptr);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    watched->pacer->wait(gst_buffer_get_size(buffer), waiting);
    GST_PAD_PROBE_INFO_DATA(info) = delayed(buffer, watched->pacer->left_after_us());
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    watched->pacer->wait(gst_buffer_list_calculate_size(list), waiting);
    const std::int64_t spent = watched->pacer->left_after_us();
    if (spent <= 0) return GST_PAD_PROBE_OK;
    list = gst_buffer_list_make_writable(list);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      GstBuffer* b = gst_buffer_list_get_writable(list, i);
      if (GST_BUFFER_PTS_IS_VALID(b)) {
        GST_BUFFER_PTS(b) += static_cast<GstClockTime>(spent) * GST_USECOND;
        GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
      }
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_entering(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& pacer = *static_cast<std::shared_ptr<Pacer>*>(data);
  if (info->type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    pacer->entered();
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
             event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    pacer->flushed();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void Pacer::watch(GstElement* queue, const std::shared_ptr<Pacer>& pacer) {
  GstPad* src = gst_element_get_static_pad(queue, "src");
  GstPad* sink = gst_element_get_static_pad(queue, "sink");
  if (src && sink) {
    gst_pad_add_probe(sink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      on_entering, new std::shared_ptr<Pacer>(pacer),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Pacer>*>(p); });
    gst_pad_add_probe(
        src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_paced,
        new Watched{pacer, queue}, [](gpointer p) { delete static_cast<Watched*>(p); });
  }
  if (src) gst_object_unref(src);
  if (sink) gst_object_unref(sink);
}

}  // namespace rtc_bridge::impl
