/*
 * Bounds the data channel bytes waiting for the application by blocking the decoder's streaming
 * threads inside pad probes. A pipeline signal leads to the decoder, its new pads lead to one
 * probe per stream, and that probe calls admit before the buffer moves on. Sizes then pass from
 * admit through take to release, or through forget for those not taken, all under one mutex.
 */
#include "data_channel/receive_gate.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <charconv>
#include <cstring>
#include <numeric>
#include <string_view>

namespace rtc_bridge::impl {
namespace {

// The payload protocol ids of data channel messages; others (the channel
// establishment protocol) never reach an observer.
bool is_message(guint32 ppid) {
  switch (ppid) {
    case 51:  // string
    case 52:  // binary, partial
    case 53:  // binary
    case 54:  // string, partial
    case 56:  // empty string
    case 57:  // empty binary
      return true;
    default:
      return false;
  }
}

struct Watched {
  std::shared_ptr<ReceiveGate> gate;
  std::shared_ptr<SctpBacklog> backlog;
};

struct ProbeData {
  Watched watched;
  std::uint16_t stream;
};

GstPadProbeReturn on_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<ProbeData*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  // Out of the decoder's queue: from here on the gate holds it.
  if (probe->watched.backlog) probe->watched.backlog->leave(gst_buffer_get_size(buffer));
  GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta || !is_message(meta->ppid)) return GST_PAD_PROBE_OK;
  // An empty message still travels as a placeholder byte, so the gate records 0 for it. The record
  // itself must exist, or later takes on this stream would be off by one message.
  const bool empty = meta->ppid == 56 || meta->ppid == 57;
  probe->watched.gate->admit(probe->stream, empty ? 0 : gst_buffer_get_size(buffer));
  return GST_PAD_PROBE_OK;
}

void on_sctp_pad(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const std::string_view name = GST_PAD_NAME(pad);
  constexpr std::string_view kPrefix = "src_";
  if (!name.starts_with(kPrefix)) return;
  unsigned stream = 0;
  const auto digits = name.substr(kPrefix.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stream);
  // Rejects a bare prefix, trailing characters as in src_12x, and ids above 65535, which the cast
  // below would otherwise wrap onto another stream.
  if (ec != std::errc() || end != digits.data() + digits.size() || stream > 0xffff) return;
  auto* watched = static_cast<Watched*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_stream_buffer,
                    new ProbeData{*watched, static_cast<std::uint16_t>(stream)},
                    [](gpointer p) { delete static_cast<ProbeData*>(p); });
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "sctpdec") != 0) return;
  auto* watched = static_cast<Watched*>(data);
  if (watched->backlog) SctpBacklog::watch(element, watched->backlog);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_sctp_pad), new Watched(*watched),
                        [](gpointer p, GClosure*) { delete static_cast<Watched*>(p); }, GConnectFlags(0));
}

}  // namespace

// With a budget of 4 MiB and 3 MiB held, a 2 MiB message waits until at most 2 MiB is held, and a
// 5 MiB one until nothing is.
void ReceiveGate::admit(std::uint16_t stream, std::uint64_t size) {
  std::unique_lock lock(mu_);
  const auto fits = [&] {
    return closed_ || ended_.contains(stream) || held_ == 0 || held_ + size <= budget_;
  };
  if (!fits()) {
    ++holds_;
    room_.wait(lock, fits);
  }
  // Checked again because end may be what ended the wait. After close, sizes are still recorded,
  // so take keeps matching messages.
  if (ended_.contains(stream)) return;
  held_ += size;
  recorded_[stream].push_back(size);
}

std::uint64_t ReceiveGate::take(std::uint16_t stream) {
  std::lock_guard lock(mu_);
  auto it = recorded_.find(stream);
  if (it == recorded_.end() || it->second.empty()) return 0;
  const std::uint64_t size = it->second.front();
  // Only the record goes; the bytes stay in held_ until release.
  it->second.pop_front();
  return size;
}

void ReceiveGate::release(std::uint64_t size) {
  if (size == 0) return;
  {
    std::lock_guard lock(mu_);
    // Clamped so that the unsigned count stops at zero instead of wrapping.
    held_ -= std::min(size, held_);
  }
  // Wakes every waiter, since each tests its own size and stream.
  room_.notify_all();
}

void ReceiveGate::forget(std::uint16_t stream) {
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mu_);
    auto it = recorded_.find(stream);
    if (it == recorded_.end()) return;
    total = std::accumulate(it->second.begin(), it->second.end(), std::uint64_t{0});
    recorded_.erase(it);
  }
  // Called outside the block above because release locks mu_ itself, and the mutex is not
  // recursive.
  release(total);
}

void ReceiveGate::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

void ReceiveGate::end(std::uint16_t stream) {
  {
    std::lock_guard lock(mu_);
    ended_.insert(stream);
  }
  room_.notify_all();
}

// Needs no notify, as removing a stream from ended_ cannot let a waiter through.
void ReceiveGate::resume(std::uint16_t stream) {
  std::lock_guard lock(mu_);
  ended_.erase(stream);
}

std::uint64_t ReceiveGate::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::uint64_t ReceiveGate::holds() const {
  std::lock_guard lock(mu_);
  return holds_;
}

// Must run before the decoder joins the pipeline, since the signal does not report elements
// already there.
void ReceiveGate::watch(GstElement* pipeline, const std::shared_ptr<ReceiveGate>& gate,
                        const std::shared_ptr<SctpBacklog>& backlog) {
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added), new Watched{gate, backlog},
                        [](gpointer p, GClosure*) { delete static_cast<Watched*>(p); }, GConnectFlags(0));
}

}  // namespace rtc_bridge::impl
