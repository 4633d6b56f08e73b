/*
 * Builds two GStreamer pipelines in one process, each around a webrtcbin, and measures what passes
 * from A to B. The constructor wires media, signals and a data channel; connect() then starts a
 * chain of promise callbacks that carries offer and answer between the peers, while ICE candidates
 * cross directly. Callbacks on GStreamer's threads report through the shared State: channel events
 * under its mutex and condition variable, media counts through atomics. transfer() and
 * send_video() block the caller and need a completed connect() for data to arrive.
 */
#include "bench/raw_pair.hpp"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/encoder_settings.hpp"
#include "tests/moving_pictures.hpp"

namespace rtc_bridge::bench {

// The pipeline owns wb, so that pointer is borrowed, while dc is a reference the destructor
// releases. The address of a Peer is the user data of signal handlers and promises, so it must not
// move while the pipeline runs.
struct Peer {
  GstElement* pipe = nullptr;
  GstElement* wb = nullptr;
  GstWebRTCDataChannel* dc = nullptr;
  Peer* other = nullptr;
  struct RawPair::State* state = nullptr;
};

// mu guards open and received, and cv announces their changes. The frame and byte counters are
// atomic instead, because pad probes bump them on streaming threads for each buffer. State lives
// on the heap, which keeps the Peer addresses stable.
struct RawPair::State {
  Peer a, b;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  std::size_t received = 0;
  std::optional<RawVideo> video;
  GstElement* appsrc = nullptr;  // A's video source (one reference)
  std::atomic<std::uint64_t> frames{0}, rtp_bytes{0};
};

namespace {

// Reaches through webrtcbin's ICE object to the libnice agent. Once a local address is added, the
// agent gathers on that one and not on every interface, so this has to run before gathering
// starts. Both g_object_get calls return references, released at the end.
void add_loopback(GstElement* wb) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(wb, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  NiceAddress a;
  nice_address_init(&a);
  nice_address_set_from_string(&a, "127.0.0.1");
  nice_agent_add_local_address(agent, &a);
  g_object_set(agent, "upnp", FALSE, nullptr);  // no port-mapping discovery off loopback
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  g_object_unref(agent);
  gst_object_unref(ice);
}

// Both peers share a process, so a candidate goes straight into the other webrtcbin under the same
// m-line index. A null or empty candidate marks the end of gathering and is not forwarded.
void on_candidate(GstElement*, guint mline, gchar* cand, Peer* p) {
  if (cand && *cand) g_signal_emit_by_name(p->other->wb, "add-ice-candidate", mline, cand);
}

// The new description takes ownership of the copied SDP, so the caller frees just the description.
GstWebRTCSessionDescription* copy_desc(GstWebRTCSessionDescription* d, GstWebRTCSDPType type) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_copy(d->sdp, &sdp);
  return gst_webrtc_session_description_new(type, sdp);
}

// Last step of the negotiation: B applies its answer locally, then A receives a copy as its remote
// description. gst_structure_get hands out a copy of the boxed answer, hence the free at the end.
void on_answer(GstPromise* promise, gpointer data) {
  auto* b = static_cast<Peer*>(data);
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                    &answer, nullptr);
  g_signal_emit_by_name(b->wb, "set-local-description", answer, nullptr);
  auto* remote = copy_desc(answer, GST_WEBRTC_SDP_TYPE_ANSWER);
  g_signal_emit_by_name(b->other->wb, "set-remote-description", remote, nullptr);
  gst_webrtc_session_description_free(remote);
  gst_webrtc_session_description_free(answer);
}

// The answer is requested from this callback because it is derived from the remote offer, which
// has to be applied first.
void on_remote_offer_set(GstPromise*, gpointer data) {
  auto* b = static_cast<Peer*>(data);
  GstPromise* p = gst_promise_new_with_change_func(on_answer, b, nullptr);
  g_signal_emit_by_name(b->wb, "create-answer", nullptr, p);
  gst_promise_unref(p);
}

// First step after create-offer: A takes the offer as its local description, and B gets a copy as
// its remote one. The promise on B's side continues the chain in on_remote_offer_set, with B as
// its data.
void on_offer(GstPromise* promise, gpointer data) {
  auto* a = static_cast<Peer*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                    &offer, nullptr);
  g_signal_emit_by_name(a->wb, "set-local-description", offer, nullptr);
  auto* remote = copy_desc(offer, GST_WEBRTC_SDP_TYPE_OFFER);
  GstPromise* p = gst_promise_new_with_change_func(on_remote_offer_set, a->other, nullptr);
  g_signal_emit_by_name(a->other->wb, "set-remote-description", remote, p);
  // This drops the local reference only; the pending operation holds its own until the promise is
  // answered.
  gst_promise_unref(p);
  gst_webrtc_session_description_free(remote);
  gst_webrtc_session_description_free(offer);
}

// Runs once for each end, so connect() waits for a count of 2.
void on_open(GstWebRTCDataChannel*, Peer* p) {
  std::lock_guard lock(p->state->mu);
  ++p->state->open;
  p->state->cv.notify_all();
}

// Sits on the fakesink's pad behind the decoder, so a packet that yields no picture adds nothing.
GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<RawPair::State*>(data)->frames.fetch_add(1);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // The probe is ahead of the depayloader, so the size includes RTP headers as well as payload.
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info))
    static_cast<RawPair::State*>(data)->rtp_bytes.fetch_add(gst_buffer_get_size(b));
  return GST_PAD_PROBE_OK;
}

// B: what arrives is depayloaded, decoded and counted.
void on_pad_added(GstElement*, GstPad* pad, Peer* p) {
  // webrtcbin has sink pads for what it sends; received media comes out of source pads.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // TRUE exposes the unlinked depayloader input as the bin's "sink" pad. sync=false drops the wait
  // for presentation times, and async=false keeps the late-added sink from holding up the
  // pipeline's state change for a preroll.
  GstElement* bin = gst_parse_bin_from_description(
      "rtpvp8depay ! vp8dec ! fakesink name=out sync=false async=false", TRUE, nullptr);
  if (!bin) return;
  gst_bin_add(GST_BIN(p->pipe), bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  // Added before the link so that the first packet is counted too.
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, count_bytes, p->state, nullptr);
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
  GstPad* counted = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(counted, GST_PAD_PROBE_TYPE_BUFFER, count_frame, p->state, nullptr);
  gst_object_unref(counted);
  gst_object_unref(out);
  // A bin added to a running pipeline does not follow its state by itself; without this call it
  // would not process data. It comes last, when both probes are in place.
  gst_element_sync_state_with_parent(bin);
}

// An element as a launch text writes it (no value here needs quotes).
std::string launch_text(const rtc_bridge::impl::ElementSpec& element) {
  std::string text = element.factory;
  if (!element.name.empty()) text += " name=" + element.name;
  for (const auto& [key, value] : element.properties) text += " " + key + "=" + value;
  return text;
}

// Width and height fall back separately. With camera_width 1280 and width 426, frames are made
// 1280 wide and videoscale reduces them to 426.
int camera_width(const RawVideo& v) {
  return v.camera_width > 0 ? v.camera_width : v.width;
}
int camera_height(const RawVideo& v) {
  return v.camera_height > 0 ? v.camera_height : v.height;
}

// A: a live source of raw frames through the bridge's VP8 settings.
void add_video_sender(Peer& a, const RawVideo& v, GstElement** appsrc) {
  // do-timestamp stamps each buffer with the running time at which it is pushed, which is why
  // send_video() sets no timestamps. The caps behind videoscale force the sent size.
  const std::string description =
      "appsrc name=src is-live=true format=time do-timestamp=true ! videoscale ! "
      "video/x-raw,width=" +
      std::to_string(v.width) + ",height=" + std::to_string(v.height) + " ! videoconvert ! " +
      launch_text(rtc_bridge::impl::encoder_settings("vp8enc", v.bitrate)) +
      " ! rtpvp8pay picture-id-mode=15-bit mtu=1200 ! "
      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
  if (!bin) return;
  gst_bin_add(GST_BIN(a.pipe), bin);
  *appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
  // These caps describe the frames as send_video() fills them, so both must use the same camera
  // size. A framerate of 0/1 declares a variable rate.
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, camera_width(v), "height", G_TYPE_INT,
                                      camera_height(v), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                                      1, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(*appsrc), caps);
  gst_caps_unref(caps);
  // Linking requests a sink pad on webrtcbin, and with it comes the transceiver that is looked up
  // below through the pad's peer.
  gst_element_link(bin, a.wb);
  // The offer is made before a buffer brings caps: the transceiver says what it sends.
  GstPad* out = gst_element_get_static_pad(bin, "src");
  GstPad* in = out ? gst_pad_get_peer(out) : nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (in) g_object_get(in, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    GstCaps* rtp = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    g_object_set(transceiver, "codec-preferences", rtp, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_caps_unref(rtp);
    gst_object_unref(transceiver);
  }
  if (in) gst_object_unref(in);
  if (out) gst_object_unref(out);
}

// Either end: Opus from a live test source, sent and received on one transceiver.
void add_audio(Peer& p, const RawAudio& a) {
  // Both ends use payload type 111 and the same caps, so their audio can share one m-line.
  const std::string description =
      std::string("audiotestsrc is-live=true wave=") +
      (a.sound ? "pink-noise volume=0.3" : "silence") +
      " ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=" + std::to_string(a.bitrate) +
      " inband-fec=true ! rtpopuspay pt=111 ! "
      "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
      "clock-rate=48000";
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
  if (!bin) return;
  gst_bin_add(GST_BIN(p.pipe), bin);
  gst_element_link(bin, p.wb);
}

// What arrives of the audio is decoded and dropped.
void on_audio_pad(GstElement*, GstPad* pad, Peer* p) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* bin = gst_parse_bin_from_description(
      "rtpopusdepay ! opusdec ! fakesink sync=false async=false", TRUE, nullptr);
  if (!bin) return;
  gst_bin_add(GST_BIN(p->pipe), bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  // As with video, the new bin must be brought to the running pipeline's state before it handles
  // packets.
  gst_element_sync_state_with_parent(bin);
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, Peer* p) {
  std::lock_guard lock(p->state->mu);
  // A null message counts as 0 bytes; message boundaries are not kept, only the sum that
  // transfer() waits for.
  p->state->received += bytes ? g_bytes_get_size(bytes) : 0;
  p->state->cv.notify_all();
}

}  // namespace

RawPair::RawPair(std::optional<RawVideo> video, std::optional<RawAudio> audio)
    : s_(std::make_unique<State>()) {
  gst_init(nullptr, nullptr);
  s_->video = video;
  // The links are set before any signal is connected, since on_candidate follows them.
  s_->a.other = &s_->b;
  s_->b.other = &s_->a;
  for (Peer* p : {&s_->a, &s_->b}) {
    p->state = s_.get();
    p->pipe = gst_pipeline_new(nullptr);
    p->wb = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(p->wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(p->pipe), p->wb);
    add_loopback(p->wb);
    g_signal_connect(p->wb, "on-ice-candidate", G_CALLBACK(on_candidate), p);
    if (video && p == &s_->a) add_video_sender(*p, *video, &s_->appsrc);
    if (video && p == &s_->b) g_signal_connect(p->wb, "pad-added", G_CALLBACK(on_pad_added), p);
    // Audio is used only when there is no video; given both, the audio settings are ignored.
    if (audio && !video) {
      add_audio(*p, *audio);
      g_signal_connect(p->wb, "pad-added", G_CALLBACK(on_audio_pad), p);
    }
    // webrtcbin refuses to create a data channel in the NULL state, so READY comes first. PLAYING
    // waits until the channel and its handlers are set up.
    gst_element_set_state(p->pipe, GST_STATE_READY);
    // With negotiated set, each end creates the channel itself and no in-band announcement is
    // sent. The ids must match, here 0 on both sides.
    GstStructure* o =
        gst_structure_new("o", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 0, nullptr);
    g_signal_emit_by_name(p->wb, "create-data-channel", "bench", o, &p->dc);
    gst_structure_free(o);
    g_signal_connect(p->dc, "on-open", G_CALLBACK(on_open), p);
    g_signal_connect(p->dc, "on-message-data", G_CALLBACK(on_data), p);
    gst_element_set_state(p->pipe, GST_STATE_PLAYING);
  }
}

RawPair::~RawPair() {
  if (s_->appsrc) gst_object_unref(s_->appsrc);
  for (Peer* p : {&s_->a, &s_->b}) {
    // Going to NULL stops the streaming threads, so the probes no longer touch State when it is
    // freed after this body.
    gst_element_set_state(p->pipe, GST_STATE_NULL);
    if (p->dc) g_object_unref(p->dc);
    gst_object_unref(p->pipe);
  }
}

bool RawPair::connect() {
  GstPromise* p = gst_promise_new_with_change_func(on_offer, &s_->a, nullptr);
  g_signal_emit_by_name(s_->a.wb, "create-offer", nullptr, p);
  gst_promise_unref(p);
  std::unique_lock lock(s_->mu);
  // The predicate is checked before sleeping, so channels that opened before the lock was taken
  // still count. After 20 seconds without both, the result is false.
  return s_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_->open >= 2; });
}

// chunk must be above zero, since the loop advances by it. A total of 150,000 with chunks of
// 65,536 goes out as 65,536, 65,536 and 18,928 bytes.
bool RawPair::transfer(std::size_t total, std::size_t chunk) {
  {
    std::lock_guard lock(s_->mu);
    s_->received = 0;
  }
  std::vector<std::uint8_t> data(chunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    // g_bytes_new copies the data, so one buffer serves every message.
    GBytes* bytes = g_bytes_new(data.data(), std::min(chunk, total - sent));
    gst_webrtc_data_channel_send_data_full(s_->a.dc, bytes, nullptr);
    g_bytes_unref(bytes);
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s_->received >= total; });
}

// Pushes frames at the set rate from the calling thread and blocks for about warm_up plus span.
// Without a video source it returns zero figures at once.
RawVideoFigures RawPair::send_video(std::chrono::milliseconds warm_up,
                                    std::chrono::milliseconds span) {
  if (!s_->video || !s_->appsrc) return {};
  const RawVideo v = *s_->video;
  rtc_bridge::test::MovingPicture picture(static_cast<rtc_bridge::test::Picture>(v.picture),
                                          camera_width(v), camera_height(v));
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(camera_width(v)),
                            static_cast<guint>(camera_height(v)));
  const auto begin = std::chrono::steady_clock::now();
  // fps must not be zero. 20 fps give 50,000 microseconds; 30 fps give 33,333, rounded down.
  const auto period = std::chrono::microseconds(1'000'000 / v.fps);
  std::optional<std::chrono::steady_clock::time_point> measured_from;
  std::uint64_t frames = 0, bytes = 0;
  for (int n = 0;; ++n) {
    // Each tick is computed from the start, so one late frame does not shift those after it.
    const auto tick = begin + period * n;
    std::this_thread::sleep_until(tick);
    // Counters are snapshotted at the first tick past the warm-up. With 20 fps, a 1 s warm-up and
    // a 2 s span that is n = 20, and the loop ends at n = 60 after 40 measured frames.
    if (!measured_from && tick >= begin + warm_up) {
      measured_from = std::chrono::steady_clock::now();
      frames = s_->frames.load();
      bytes = s_->rtp_bytes.load();
    }
    if (tick >= begin + warm_up + span) break;
    // GStreamer's own I420 layout: rows padded to 4 bytes.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto plane = [&](int i) { return map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, i); };
    // The strides must come from info: a 426-pixel row takes 428 bytes in Y and its 213 chroma
    // samples take 216.
    picture.fill(n, plane(0), GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), plane(1),
                 GST_VIDEO_INFO_PLANE_STRIDE(&info, 1), plane(2),
                 GST_VIDEO_INFO_PLANE_STRIDE(&info, 2));
    gst_buffer_unmap(buffer, &map);
    // The push takes ownership of the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(s_->appsrc), buffer);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *measured_from).count();
  // Differences from the snapshot leave the warm-up out. 45,000 bytes in 3 s give 120,000 bits per
  // second.
  return {static_cast<double>(s_->frames.load() - frames) / seconds,
          static_cast<double>(s_->rtp_bytes.load() - bytes) * 8 / seconds};
}

}  // namespace rtc_bridge::bench
