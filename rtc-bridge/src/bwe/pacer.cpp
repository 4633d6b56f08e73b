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
  paced_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  if (stopped_) return;
  const std::int64_t now = monotonic_us();
  const std::int64_t leave = budget_.book(now, bytes, waiting_bytes);
  if (leave <= now) return;
  stopped_cv_.wait_for(lock, std::chrono::microseconds(leave - now), [this] { return stopped_; });
}

namespace {

struct Watched {
  std::shared_ptr<Pacer> pacer;
  GstElement* queue;  // the probe's pad's element: alive while the probe is
};

// Packets, or a list of them (paced as one), leaving the queue. The time
// they leave for the transport is noted after the RTP session (SendTimes):
// their media times stay the frames' own, which the sender reports map to.
GstPadProbeReturn on_paced(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  guint waiting = 0;
  g_object_get(watched->queue, "current-level-bytes", &waiting, nullptr);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
      watched->pacer->wait(gst_buffer_get_size(buffer), waiting);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    watched->pacer->wait(gst_buffer_list_calculate_size(list), waiting);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void Pacer::watch(GstElement* queue, const std::shared_ptr<Pacer>& pacer) {
  GstPad* src = gst_element_get_static_pad(queue, "src");
  if (!src) return;
  gst_pad_add_probe(
      src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_paced,
      new Watched{pacer, queue}, [](gpointer p) { delete static_cast<Watched*>(p); });
  gst_object_unref(src);
}

}  // namespace rtc_bridge::impl
