/*
 * Sets up and tears down the three loop threads a runtime works on, and gives callers one shared
 * track object per core. Construction initialises GStreamer before the loops start, and the first
 * runtime to find it ready posts the certificate warm-up to its network loop. A process-wide count
 * under its own mutex tracks live runtimes; each runtime's track list has a separate lock.
 */
#include "rtc_bridge/runtime.hpp"

#include <gst/gst.h>

#include <thread>

#include "media/track_core.hpp"
#include "rtc_bridge/tracks.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge {
namespace {

constexpr std::string_view kRuntimeTag = "src/webrtc.cpp";

// GStreamer makes its DTLS certificate, an RSA key of about 0.2 s of CPU,
// with the first DTLS element of the process, and every connection's thread
// waits for it. Made ahead on `loop`, a first call finds it ready.
void make_dtls_certificate_ahead(impl::LoopThread& loop) {
  static std::once_flag once;
  std::call_once(once, [&loop] {
    loop.post([] {
      // A new element has a floating reference; sinking it first makes it ours, so the unref frees
      // it.
      if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
        gst_object_unref(gst_object_ref_sink(dtls));
    });
  });
}

std::mutex g_count_mu;
int g_count = 0;

}  // namespace

// An unlisted name comes back as a view of the caller's own characters, so those must outlive the
// result.
std::string_view thread_name(std::string_view long_name) {
  for (const auto& entry : kThreadNames)
    if (entry.long_name == long_name) return entry.name;
  return long_name;
}

RtcRuntime::RtcRuntime() {
  impl::bridge_log(Severity::Verbose, kRuntimeTag, "RtcRuntime()");
  {
    std::lock_guard lock(g_count_mu);
    // A failure is only logged: construction goes on and the loops still start.
    if (g_count == 0 && !impl::ensure_gstreamer())
      impl::bridge_log(Severity::Error, kRuntimeTag, "GStreamer could not be initialised");
    ++g_count;
  }
  network_ = std::make_unique<impl::LoopThread>(std::string(thread_name("network_thread")));
  if (impl::ensure_gstreamer()) make_dtls_certificate_ahead(*network_);
  worker_ = std::make_unique<impl::LoopThread>(std::string(thread_name("worker_thread")));
  signaling_ = std::make_unique<impl::LoopThread>(std::string(thread_name("signaling_thread")));
}

RtcRuntime::~RtcRuntime() {
  impl::bridge_log(Severity::Verbose, kRuntimeTag, "~RtcRuntime()");
  // All three loops stop before any is freed, so each object still exists while the others wind
  // down.
  worker_->stop();
  signaling_->stop();
  network_->stop();
  {
    std::lock_guard lock(g_count_mu);
    // Lowered only after the loops stopped, so live_count() still includes a runtime being torn
    // down.
    --g_count;
  }
  {
    std::lock_guard lock(tracks_mu_);
    tracks_.clear();
  }
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
  std::shared_ptr<RtcRuntime> runtime(new RtcRuntime(), [](RtcRuntime* r) {
    // Released on one of its own threads: that thread cannot join itself.
    if (r->network_->on_thread() || r->worker_->on_thread() || r->signaling_->on_thread())
      std::thread([r] { delete r; }).detach();
    else
      delete r;
  });
  // The constructor cannot do this: the owning pointer exists only once it has returned.
  runtime->self_ = runtime;
  return runtime;
}

int RtcRuntime::live_count() {
  std::lock_guard lock(g_count_mu);
  return g_count;
}

// One lock covers search and insertion, so two threads asking for the same core get the same
// track. The list holds weak references and keeps no track alive; expired entries are swept only
// when a search misses.
std::shared_ptr<MediaStreamTrack> RtcRuntime::get_or_create_track(
    const std::shared_ptr<impl::TrackCore>& core) {
  std::lock_guard lock(tracks_mu_);
  for (auto& weak : tracks_) {
    auto track = weak.lock();
    if (track && track->core() == core) return track;
  }
  std::erase_if(tracks_, [](const std::weak_ptr<MediaStreamTrack>& w) { return w.expired(); });
  std::shared_ptr<MediaStreamTrack> track;
  if (core->kind() == MediaType::Video)
    track.reset(new VideoTrack(shared(), core));
  else
    track.reset(new AudioTrack(shared(), core));
  tracks_.push_back(track);
  return track;
}

}  // namespace rtc_bridge
