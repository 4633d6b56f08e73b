// Send branches: a track's media into a transceiver of the connection.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <libyuv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bwe/pacer.hpp"
#include "bwe/rate_adapter.hpp"
#include "bwe/send_rates.hpp"
#include "codecs/encoder_settings.hpp"
#include "factory_core.hpp"
#include "media/branches.hpp"
#include "media/frame_scaler.hpp"
#include "media/media_engine.hpp"
#include "media/monotonic.hpp"
#include "media/track_core.hpp"
#include "peer_connection/negotiated.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/encoded_frame.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtp/direction.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kSendMediaTag = "src/send_media.cpp";
// The encoders' ceilings unless the sender's encodings ask for less; the
// bandwidth estimate sets their rates below.
constexpr int kDefaultVideoBitrate = 1'500'000;
constexpr int kDefaultAudioBitrate = 32'000;

// What the answer lets this side send: its first codec we carry, at the
// answer's payload number, with the answer's media-id extension id.
struct SendFormat {
  const CodecEntry* codec = nullptr;
  int payload_type = 0;
  int mid_extension_id = 0;
  int twcc_extension_id = 0;
};

SendFormat negotiated_format(PcCore& pc, TransceiverState& state) {
  auto answer = current_answer(pc);
  const auto* media = media_of(state, answer.get());
  if (!media) return {};
  const auto formats = read_media_formats(media, state.kind);
  if (formats.payload_types.empty()) return {};
  return {formats.payload_types.front().first, formats.payload_types.front().second,
          formats.mid_extension_id, formats.twcc_extension_id};
}

SdpVideoFormat format_for(const CodecEntry& codec, const TransceiverState& state) {
  SdpVideoFormat f{codec.name, {}, {}};
  for (const auto& kv : codec.fmtp) f.parameters[kv.key] = kv.value;
  for (const auto& pref : state.codec_preferences) {
    if (!SameCodecName(pref.name, codec.name)) continue;
    for (const auto& kv : pref.parameters)
      if (kv.key == kEncoderBackendParameter) f.parameters[kv.key] = kv.value;
  }
  return f;
}

std::string encoded_caps(const CodecEntry& codec) {
  if (codec.name == "VP8") return "video/x-vp8";
  if (codec.name == "VP9") return "video/x-vp9";
  return "video/x-h264,stream-format=byte-stream,alignment=au";
}

void set_bitrate(GstElement* encoder, const std::string& element, int bitrate) {
  if (!encoder) return;
  if (element == "vp8enc" || element == "vp9enc") g_object_set(encoder, "target-bitrate", bitrate, nullptr);
  else if (element == "openh264enc") g_object_set(encoder, "bitrate", static_cast<guint>(bitrate), nullptr);
  else if (element == "x264enc") g_object_set(encoder, "bitrate", static_cast<guint>(std::max(1, bitrate / 1000)), nullptr);
  else if (element == "opusenc") g_object_set(encoder, "bitrate", bitrate, nullptr);
}

// The sender's source as the remote knows it: its SSRC, RTP clock offset and
// next sequence number carry over when its branch is rebuilt (a new track,
// codec or encoder), so that the remote sees one stream go on.
struct SourceContinuity {
  std::uint32_t ssrc = 0;
  std::uint32_t timestamp_offset = 0;
  int next_seqnum = -1;  // -1: a random start
};

ElementSpec payloader_settings(const CodecEntry& codec, int payload_type,
                               const SourceContinuity& source) {
  ElementSpec p{installed_element(codec.payloader), "pay"};
  p.set("auto-header-extension", "false")
      .set("mtu", "1200")
      .set("pt", std::to_string(payload_type))
      .set("ssrc", std::to_string(source.ssrc))
      .set("timestamp-offset", std::to_string(source.timestamp_offset))
      .set("seqnum-offset", std::to_string(source.next_seqnum));
  if (codec.name == "H264") p.set("config-interval", "-1").set("aggregate-mode", "zero-latency");
  if (codec.name == "VP8" || codec.name == "VP9") p.set("picture-id-mode", "15-bit");
  return p;
}

std::string rtp_caps(const CodecEntry& codec, int payload_type, int twcc_extension_id) {
  CapsPtr caps(gst_caps_new_empty());
  GstStructure* s = rtp_caps_structure(codec, payload_type);
  // The RTP session numbers packets transport-wide where the caps name the extension.
  if (twcc_extension_id > 0)
    gst_structure_set(s, ("extmap-" + std::to_string(twcc_extension_id)).c_str(), G_TYPE_STRING,
                      kTwccExtensionUri, nullptr);
  gst_caps_append_structure(caps.get(), s);
  GCharPtr text(gst_caps_to_string(caps.get()));
  return text.get();
}

// An extension of `uri`. Looking one up by its URI walks the whole plugin
// registry, and every send branch wants two: each factory is found once.
GstRTPHeaderExtension* make_header_extension(const char* uri) {
  static std::mutex mu;
  // Never destroyed: branches may still be built while the process exits.
  static auto* found = new std::vector<std::pair<std::string, GstElementFactory*>>;
  GstElementFactory* factory = nullptr;
  {
    std::lock_guard lock(mu);
    auto it =
        std::find_if(found->begin(), found->end(), [&](const auto& f) { return f.first == uri; });
    if (it != found->end()) {
      factory = it->second;
    } else {
      GList* list = gst_rtp_get_header_extension_list();
      for (GList* l = list; l && !factory; l = l->next) {
        auto* candidate = GST_ELEMENT_FACTORY(l->data);
        const gchar* its =
            gst_element_factory_get_metadata(candidate, GST_RTP_HEADER_EXTENSION_URI_METADATA_KEY);
        if (its && std::string_view(its) == uri)
          factory = GST_ELEMENT_FACTORY(gst_object_ref(candidate));
      }
      gst_plugin_feature_list_free(list);
      // One not found is looked for again: its plugin may come later.
      if (factory) found->emplace_back(uri, factory);
    }
  }
  if (!factory) return nullptr;
  GstElement* element = gst_element_factory_create(factory, nullptr);
  if (!element) return nullptr;
  gst_object_ref_sink(element);
  return GST_RTP_HEADER_EXTENSION(element);
}

// A placeholder for the transport-wide sequence number, which the RTP session
// overwrites; the payloader is named "pay" in the branch.
void add_twcc_extension(GstElement* bin, int id) {
  GstElement* pay = id > 0 ? gst_bin_get_by_name(GST_BIN(bin), "pay") : nullptr;
  if (!pay) return;
  if (GstRTPHeaderExtension* ext = make_header_extension(kTwccExtensionUri)) {
    gst_rtp_header_extension_set_id(ext, static_cast<guint>(id));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  gst_object_unref(pay);
}

// The probe holds the branch weakly: an event in flight while the branch is
// rebuilt finds it gone instead of writing into freed memory.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  if (auto branch = static_cast<std::weak_ptr<SendBranch>*>(data)->lock()) branch->keyframe_requested.store(true);
  return GST_PAD_PROBE_OK;
}

struct KeyframeWatch {
  std::shared_ptr<KeyHold> hold;
  std::shared_ptr<Pacer> pacer;
};

// Tells the hold and the pacer of each keyframe the encoder makes (codec
// headers aside).
GstPadProbeReturn on_encoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) ||
      GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  auto* watch = static_cast<KeyframeWatch*>(data);
  watch->hold->keyframe_made(gst_buffer_get_size(buffer));
  if (watch->pacer && GST_BUFFER_PTS_IS_VALID(buffer)) {
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(st, "width", &width);
      gst_structure_get_int(st, "height", &height);
      gst_caps_unref(caps);
    }
    watch->pacer->keyframe_made(GST_BUFFER_PTS(buffer), width, height);
  }
  return GST_PAD_PROBE_OK;
}

void watch_keyframes(SendBranch& branch) {
  if (!branch.encoder ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(branch.encoder), kKeyRequestInterval))
    return;
  GstPad* src = gst_element_get_static_pad(branch.encoder, "src");
  if (!src) return;
  branch.key_hold = std::make_shared<KeyHold>(branch.encoder);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_encoded,
                    new KeyframeWatch{branch.key_hold, branch.pacer},
                    [](gpointer p) { delete static_cast<KeyframeWatch*>(p); });
  gst_object_unref(src);
  tune_key_requests(branch);
}

// Counts the raw frames the encoder takes in and the frames it makes (codec
// headers aside), on its own thread: the rest it dropped.
GstPadProbeReturn on_encoder_frame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto& stats = **static_cast<std::shared_ptr<BranchStats>*>(data);
  if (!buffer) return GST_PAD_PROBE_OK;
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SINK)
    stats.encoder_taken.fetch_add(1, std::memory_order_relaxed);
  else if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    stats.encoder_made.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void count_encoder_frames(SendBranch& branch) {
  for (const char* name : {"sink", "src"}) {
    GstPad* pad = gst_element_get_static_pad(branch.encoder, name);
    if (!pad) continue;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_frame,
                      new std::shared_ptr<BranchStats>(branch.stats),
                      [](gpointer p) { delete static_cast<std::shared_ptr<BranchStats>*>(p); });
    gst_object_unref(pad);
  }
}

// Takes the branch off the connection and gives the sequence number its
// payloader would have given the next packet (nothing of it leaves after), or -1.
int retire(const SendBranch& branch) {
  if (branch.bin && branch.target) {
    GstPad* out = gst_element_get_static_pad(branch.bin, "src");
    gst_pad_unlink(out, branch.target);
    gst_object_unref(out);
  }
  GstElement* pay = branch.bin ? gst_bin_get_by_name(GST_BIN(branch.bin), "pay") : nullptr;
  if (!pay) return -1;
  guint last = 0;
  g_object_get(pay, "seqnum", &last, nullptr);
  gst_object_unref(pay);
  return static_cast<int>((last + 1) & 0xffff);
}

std::shared_ptr<SendBranch> build(PcCore& pc, TransceiverState& state, const SendFormat& format,
                                  EncoderChoice choice, std::shared_ptr<TrackCore> track,
                                  int bitrate, const SourceContinuity& source) {
  const CodecEntry& codec = *format.codec;
  auto branch = std::make_shared<SendBranch>();
  branch->kind = state.kind;
  branch->codec = &codec;
  branch->payload_type = format.payload_type;
  branch->mid_extension_id = format.mid_extension_id;
  branch->twcc_extension_id = format.twcc_extension_id;
  branch->choice = choice;
  branch->track = std::move(track);
  branch->pipeline = pc.pipeline;
  branch->stats->ssrc = source.ssrc;
  branch->stats->mime_type = std::string(state.kind == MediaType::Audio ? "audio/" : "video/") +
                             (codec.name == "OPUS" ? "opus" : codec.name);
  ElementSpec source_element{"appsrc", "src"};
  source_element.set("is-live", "true").set("format", "time").set("do-timestamp", "true");
  std::vector<ElementSpec> chain;
  if (state.kind == MediaType::Audio) {
    ElementSpec encoder{"opusenc", "enc"};
    encoder.set("inband-fec", "true").set("bitrate", std::to_string(bitrate));
    chain = {source_element, {"audioconvert"}, {"audioresample"}, encoder};
    branch->stats->implementation = "opusenc";
  } else if (choice.kind == EncoderChoice::Kind::Passthrough) {
    chain = {source_element.set("caps", encoded_caps(codec))};
    if (codec.name == "H264") chain.push_back({"h264parse"});
    branch->passthrough = std::make_unique<PassthroughVideoEncoder>(choice.format);
    branch->passthrough->register_encode_complete_callback(branch.get());
    VideoCodecSettings settings{CodecTypeFromFormatName(codec.name), ""};
    branch->passthrough->init_encode(&settings);
    branch->stats->implementation = branch->passthrough->encoder_info().implementation_name;
  } else {
    ElementSpec encoder = encoder_settings(choice.element, bitrate);
    encoder.name = "enc";
    chain = {source_element, {"videoconvert"}, encoder};
    branch->stats->implementation = choice.element;
  }
  chain.push_back(payloader_settings(codec, format.payload_type, source));
  chain.push_back(caps_filter(rtp_caps(codec, format.payload_type, format.twcc_extension_id)));
  // Video leaves through the pacer; when its queue is full (the pacer bounds
  // it to what its rate sends in its longest delay) the encoder waits, and
  // the appsrc in front of it drops raw frames instead of packets.
  if (state.kind == MediaType::Video) {
    ElementSpec pace{"queue", "pace"};
    chain.push_back(pace.set("max-size-buffers", "0")
                        .set("max-size-time", "0")
                        .set("max-size-bytes", "1000000"));
  }
  std::string error;
  GstElement* bin = make_chain(chain, ChainHolder::Bin, error);
  if (!bin) {
    bridge_log(Severity::Error, kSendMediaTag, "send branch: " + error);
    return nullptr;
  }
  branch->bin = bin;
  gst_object_ref(bin);
  branch->appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
  branch->encoder = gst_bin_get_by_name(GST_BIN(bin), "enc");
  const bool encodes = state.kind == MediaType::Video && !branch->passthrough;
  GstElement* pay = format.mid_extension_id > 0 ? gst_bin_get_by_name(GST_BIN(bin), "pay") : nullptr;
  if (pay) {
    if (GstRTPHeaderExtension* ext = make_header_extension(kMidExtensionUri)) {
      gst_rtp_header_extension_set_id(ext, static_cast<guint>(format.mid_extension_id));
      g_object_set(ext, "mid", state.mid().c_str(), nullptr);
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
    }
    gst_object_unref(pay);
  }
  add_twcc_extension(bin, format.twcc_extension_id);
  if (GstElement* pace = gst_bin_get_by_name(GST_BIN(bin), "pace")) {
    branch->pacer = std::make_shared<Pacer>();
    branch->pacer->set_bitrate(bitrate);
    watch_keyframes(*branch);
    std::function<void()> on_drop;
    if (auto hold = branch->key_hold) on_drop = [hold] { hold->refresh(); };
    Pacer::watch(pace, branch->pacer, std::move(on_drop));
    gst_object_unref(pace);
  }
  if (encodes && branch->encoder) count_encoder_frames(*branch);
  // Counted as passed before the scaler: a frame being scaled has left the queue.
  bound_appsrc(branch->appsrc, encodes ? kRawFrameBound : kSendQueueBound, branch->stats);
  if (encodes) watch_raw_frames(branch->appsrc, branch->track->video->scaled_frames);
  // An encoder answers a keyframe request itself and passes none upstream.
  branch->event_probe_on = encodes && branch->encoder ? branch->encoder : branch->appsrc;
  GstPad* src_pad = gst_element_get_static_pad(branch->event_probe_on, "src");
  branch->event_probe = gst_pad_add_probe(
      src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, new std::weak_ptr<SendBranch>(branch),
      [](gpointer p) { delete static_cast<std::weak_ptr<SendBranch>*>(p); });
  gst_object_unref(src_pad);
  gst_bin_add(GST_BIN(pc.pipeline), bin);
  GstPad* out = gst_element_get_static_pad(bin, "src");
  branch->target = GST_PAD(gst_object_ref(state.sink_pad));
  const bool linked = gst_pad_link(out, state.sink_pad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (!linked || !gst_element_sync_state_with_parent(bin)) {
    bridge_log(Severity::Error, kSendMediaTag, "send branch could not join the connection");
    return nullptr;  // the destructor takes the bin out again
  }
  // A live source joined a running pipeline: RTP timing needs the latency again.
  gst_bin_recalculate_latency(GST_BIN(pc.pipeline));
  return branch;
}

// The sender's frame-rate limit as a whole number for the source; 0 for none.
int frame_rate_limit(double max_fps) {
  if (!(max_fps > 0)) return 0;
  // A huge limit is no limit, but must not overflow the conversion.
  return static_cast<int>(std::ceil(std::min(max_fps, static_cast<double>(INT_MAX))));
}

void apply_frame_rate_limit(SendBranch& branch, double max_fps) {
  if (!branch.track->video) return;
  VideoSinkWants wants;
  wants.rotation_applied = true;
  VideoConstraints constraints;
  branch.max_framerate = frame_rate_limit(max_fps);
  if (branch.max_framerate > 0) {
    wants.max_framerate_fps = branch.max_framerate;
    constraints.has_max_fps = true;
    constraints.max_fps = std::min(max_fps, static_cast<double>(INT_MAX));
  }
  branch.track->video->add_or_update_sink(&branch, wants);
  // The consumers of the source hear of the sender's frame-rate limit.
  branch.track->video->process_constraints(constraints);
}

void attach_sink(SendBranch& branch, PcCore& pc, double max_fps) {
  if (branch.kind == MediaType::Audio) {
    if (branch.track->audio) branch.track->audio->add_sink(&branch);
    if (branch.track->device && pc.factory->media) {
      pc.factory->media->add_sending_stream();
      branch.sending_engine = pc.factory->media;
    }
  } else {
    apply_frame_rate_limit(branch, max_fps);
  }
}

}  // namespace

void SendBranch::detach() {
  std::lock_guard lock(detach_mu);
  if (detached) return;
  detached = true;
  if (track) {
    if (kind == MediaType::Audio) {
      if (track->audio) track->audio->remove_sink(this);
    } else if (track->video) {
      track->video->remove_sink(this);
    }
  }
  if (sending_engine) sending_engine->remove_sending_stream();
  sending_engine.reset();
}

SendBranch::~SendBranch() {
  detach();
  // A packet waiting for its turn goes at once: the branch's thread must stop.
  if (pacer) pacer->stop();
  if (event_probe_on && event_probe) {
    GstPad* pad = gst_element_get_static_pad(event_probe_on, "src");
    gst_pad_remove_probe(pad, event_probe);
    gst_object_unref(pad);
  }
  if (bin) {
    GstPad* out = gst_element_get_static_pad(bin, "src");
    if (target) gst_pad_unlink(out, target);
    gst_object_unref(out);
    GstState running = GST_STATE_NULL;
    if (pipeline) gst_element_get_state(pipeline, &running, nullptr, 0);
    if (pipeline && GST_OBJECT_PARENT(bin) == GST_OBJECT(pipeline)) gst_bin_remove(GST_BIN(pipeline), bin);
    if (running == GST_STATE_NULL) {
      gst_element_set_state(bin, GST_STATE_NULL);
    } else {
      // In a running connection the branch's thread may wait inside the
      // transport until DTLS has keys; GStreamer's helper thread stops the
      // branch so that the caller never waits for that.
      gst_element_call_async(
          bin, [](GstElement* element, gpointer) { gst_element_set_state(element, GST_STATE_NULL); }, nullptr,
          nullptr);
    }
    gst_object_unref(bin);
  }
  if (target) gst_object_unref(target);
  if (appsrc) gst_object_unref(appsrc);
  if (encoder) gst_object_unref(encoder);
  if (black) gst_buffer_unref(black);
}

void SendBranch::on_frame(const VideoFrame& frame) {
  if (!gate.load()) return;
  const bool encoded = frame.buffer()->type() == VideoFrameBufferType::Native &&
                       dynamic_cast<EncodedVideoFrameBuffer*>(frame.buffer().get()) != nullptr;
  if (passthrough) {
    if (!encoded) return;
    std::lock_guard lock(push_mu);
    passthrough->encode(frame, keyframe_requested.exchange(false));
    return;
  }
  if (encoded) {
    note_preencoded_frame_at_real_encoder();
    return;
  }
  push_video(frame);
}

namespace {

std::atomic<std::uint64_t> g_send_frames_filled{0};

// A buffer in GStreamer's default I420 layout (rows padded to 4 bytes), the
// layout the encoders read a buffer without video meta in.
struct RawBuffer {
  GstVideoInfo info;
  GstBuffer* buffer = nullptr;
  GstVideoFrame frame;

  RawBuffer(int w, int h) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w),
                              static_cast<guint>(h));
    buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    g_send_frames_filled.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint8_t* plane(int i) {
    return static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
  }
  int stride(int i) const { return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i); }
  GstBuffer* take() {
    gst_video_frame_unmap(&frame);
    return std::exchange(buffer, nullptr);
  }
};

// The raw caps a branch's appsrc announces: the frame's size, and the size it
// is sent at, which the branch's scaler takes out again.
constexpr const char* kSentWidth = "qev-sent-width";
constexpr const char* kSentHeight = "qev-sent-height";

CapsPtr raw_caps(int w, int h, int sent_w, int sent_h) {
  CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                   G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                                   GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION,
                                   1, 1, nullptr));
  if (sent_w > 0)
    gst_caps_set_simple(caps.get(), kSentWidth, G_TYPE_INT, sent_w, kSentHeight, G_TYPE_INT, sent_h,
                        nullptr);
  return caps;
}

// The frame's own planes, not copied: the buffer keeps the frame alive, and
// the video meta gives its strides. The reference timestamp names the frame
// (its source's times only grow), so branches of one source find its scaled copy.
GstCaps* frame_reference() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-qev-frame");
  return caps;
}

GstBuffer* wrap_i420(std::unique_ptr<I420Buffer> i420, std::int64_t frame_us) {
  std::shared_ptr<I420Buffer> keep = std::move(i420);
  const I420Buffer& f = *keep;
  const int w = f.width(), h = f.height();
  const std::array<std::uint8_t*, 3> planes{const_cast<std::uint8_t*>(f.data_y()),
                                            const_cast<std::uint8_t*>(f.data_u()),
                                            const_cast<std::uint8_t*>(f.data_v())};
  const std::array<int, 3> strides{f.stride_y(), f.stride_u(), f.stride_v()};
  const std::array<int, 3> rows{h, (h + 1) / 2, (h + 1) / 2};
  GstBuffer* buffer = gst_buffer_new();
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  gint meta_strides[GST_VIDEO_MAX_PLANES] = {};
  gsize at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto size = static_cast<gsize>(strides[i]) * static_cast<gsize>(rows[i]);
    gst_buffer_append_memory(
        buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, planes[i], size, 0, size,
                                       new std::shared_ptr<I420Buffer>(keep), [](gpointer p) {
                                         delete static_cast<std::shared_ptr<I420Buffer>*>(p);
                                       }));
    offsets[i] = at;
    meta_strides[i] = strides[i];
    at += size;
  }
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                 static_cast<guint>(w), static_cast<guint>(h), 3, offsets,
                                 meta_strides);
  gst_buffer_add_reference_timestamp_meta(
      buffer, frame_reference(), static_cast<GstClockTime>(frame_us) * 1000, GST_CLOCK_TIME_NONE);
  return buffer;
}

std::optional<GstClockTime> frame_of(GstBuffer* buffer) {
  auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, frame_reference());
  if (!meta) return std::nullopt;
  return meta->timestamp;
}

// The scaler on a branch's appsrc, on the encoder's thread. It takes the
// sent size out of the caps, and brings each frame of another size, or with
// planes of its own layout, into a buffer of the sent size in the default
// layout: the source's newest scaled frame when another branch made it already.
struct BranchScaler {
  std::shared_ptr<ScaledFrames> shared;
  FrameScaler scaler;
  GstVideoInfo in{};
  bool have_caps = false;
  int sent_w = 0, sent_h = 0;

  GstPadProbeReturn on_caps(GstPadProbeInfo* info, GstEvent* event) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (!gst_video_info_from_caps(&in, caps)) return GST_PAD_PROBE_OK;
    have_caps = true;
    sent_w = GST_VIDEO_INFO_WIDTH(&in);
    sent_h = GST_VIDEO_INFO_HEIGHT(&in);
    if (!gst_structure_get_int(s, kSentWidth, &sent_w) ||
        !gst_structure_get_int(s, kSentHeight, &sent_h))
      return GST_PAD_PROBE_OK;
    CapsPtr sent(gst_caps_copy(caps));
    GstStructure* out = gst_caps_get_structure(sent.get(), 0);
    gst_structure_remove_fields(out, kSentWidth, kSentHeight, nullptr);
    gst_structure_set(out, "width", G_TYPE_INT, sent_w, "height", G_TYPE_INT, sent_h, nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(sent.get());
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
  }

  GstPadProbeReturn on_buffer(GstPadProbeInfo* info, GstBuffer* buffer) {
    if (!have_caps) return GST_PAD_PROBE_OK;
    const bool same_size =
        sent_w == GST_VIDEO_INFO_WIDTH(&in) && sent_h == GST_VIDEO_INFO_HEIGHT(&in);
    if (same_size && !gst_buffer_get_video_meta(buffer)) return GST_PAD_PROBE_OK;
    const auto frame = frame_of(buffer);
    GstBuffer* out = nullptr;
    {
      std::lock_guard lock(shared->mu);
      if (frame && shared->scaled && shared->frame == *frame && shared->width == sent_w &&
          shared->height == sent_h) {
        out = gst_buffer_copy(shared->scaled);  // shares the pixels
      } else {
        out = scaled(buffer, same_size);
        if (!out) return GST_PAD_PROBE_DROP;
        if (frame) {
          if (shared->scaled) gst_buffer_unref(shared->scaled);
          shared->scaled = gst_buffer_ref(out);
          shared->frame = *frame;
          shared->width = sent_w;
          shared->height = sent_h;
          out = gst_buffer_make_writable(out);
        }
      }
    }
    gst_buffer_copy_into(
        out, buffer,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
        static_cast<gsize>(-1));
    GST_PAD_PROBE_INFO_DATA(info) = out;
    gst_buffer_unref(buffer);
    return GST_PAD_PROBE_OK;
  }

  GstBuffer* scaled(GstBuffer* buffer, bool copy_only) {
    GstVideoFrame src;
    if (!gst_video_frame_map(&src, &in, buffer, GST_MAP_READ)) return nullptr;
    RawBuffer raw(sent_w, sent_h);
    const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 0));
    const auto* u = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 1));
    const auto* v = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 2));
    const int sy = GST_VIDEO_FRAME_PLANE_STRIDE(&src, 0),
              su = GST_VIDEO_FRAME_PLANE_STRIDE(&src, 1),
              sv = GST_VIDEO_FRAME_PLANE_STRIDE(&src, 2);
    if (copy_only) {
      libyuv::I420Copy(y, sy, u, su, v, sv, raw.plane(0), raw.stride(0), raw.plane(1),
                       raw.stride(1), raw.plane(2), raw.stride(2), sent_w, sent_h);
    } else {
      note_scaled();
      if (!scaler.scale(src, raw.frame)) {
        gst_video_frame_unmap(&src);
        gst_buffer_unref(raw.take());
        return nullptr;
      }
    }
    gst_video_frame_unmap(&src);
    return raw.take();
  }
};

// Whether `picture` is the one `last` refers to, still alive.
bool same_owner(const std::weak_ptr<FrameData>& last, const std::shared_ptr<FrameData>& picture) {
  return picture && !last.expired() && !last.owner_before(picture) && !picture.owner_before(last);
}

GstPadProbeReturn on_raw_frame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* scaler = static_cast<BranchScaler*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    return scaler->on_buffer(info, GST_PAD_PROBE_INFO_BUFFER(info));
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) return scaler->on_caps(info, event);
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::uint64_t send_frames_filled() {
  return g_send_frames_filled.load(std::memory_order_relaxed);
}

ScaledFrames::~ScaledFrames() {
  if (scaled) gst_buffer_unref(scaled);
}
std::shared_ptr<ScaledFrames> make_scaled_frames() {
  return std::make_shared<ScaledFrames>();
}

void watch_raw_frames(GstElement* source, std::shared_ptr<ScaledFrames> shared) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  auto* scaler = new BranchScaler{std::move(shared), {}};
  gst_pad_add_probe(
      pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      on_raw_frame, scaler, [](gpointer p) { delete static_cast<BranchScaler*>(p); });
  gst_object_unref(pad);
}

// The frame goes in as it is, neither copied nor scaled: the thread handing
// it in only wraps it. The branch's scaler, on the appsrc's own thread, which
// also runs the encoder, brings it to the sent size, so a frame the appsrc
// drops is never scaled, and the branches of one source scale a frame once.
void SendBranch::push_video(const VideoFrame& frame) {
  const std::shared_ptr<FrameData>& data = frame.buffer();
  const bool disabled = track && !track->enabled();
  double scale = scale_down.load();
  bool halved = false;
  {
    // A new size restarts the encoder: its rate buffer, overspent at the
    // old rate, goes with it, and the next keyframe is of the new size.
    std::lock_guard lock(push_mu);
    const auto now = monotonic_us();
    // The same picture again (or black again, for a disabled track) tells a
    // remote that has it nothing new: encoding it at the source's rate would
    // only keep the encoder and both transports busy. A keyframe asked for
    // goes out with the next one.
    const bool again = disabled ? sent_black : same_owner(last_picture, data);
    if (again && last_picture_reached && now - last_picture_us < kRepeatedPictureUs &&
        !keyframe_requested.load())
      return;
    keyframe_requested.store(false);
    last_picture_reached = remote_receives.load();
    sent_black = disabled;
    last_picture = disabled ? std::shared_ptr<FrameData>() : data;
    last_picture_us = now;
    const auto pixels = static_cast<std::int64_t>(data->width() / scale * data->height() / scale);
    const int halvings = keeps_size ? 0 : rate_halvings.update(applied_bitrate.load(), pixels, now);
    const int steps =
        keeps_size ? 0
                   : quality_steps.update(stats->encoder_taken.load(), stats->encoder_made.load(),
                                          pixels >> (2 * halvings), now);
    halved = halvings > sent_halvings || steps > sent_steps;
    sent_halvings = halvings;
    sent_steps = steps;
    scale *= static_cast<double>(1 << halvings) / bwe::QualitySteps::factor(steps);
  }
  int out_w = data->width(), out_h = data->height();
  if (scale > 1.0) {
    out_w = std::max(4, static_cast<int>(out_w / scale) & ~1);
    out_h = std::max(4, static_cast<int>(out_h / scale) & ~1);
  }
  GstBuffer* buffer = nullptr;
  int in_w = out_w, in_h = out_h;
  if (!disabled) {
    auto i420 = VideoFrameBuffer(data).to_i420();
    if (!i420) return;
    in_w = i420->width();
    in_h = i420->height();
    buffer = wrap_i420(std::move(i420), frame.timestamp_us());
  }
  std::lock_guard lock(push_mu);
  if (disabled) {
    // A disabled track sends black frames of the sent size: one buffer, made
    // once per size and handed out again, neither filled nor scaled per frame.
    if (!black || out_w != out_width || out_h != out_height) {
      if (black) gst_buffer_unref(black);
      RawBuffer raw(out_w, out_h);
      libyuv::I420Rect(raw.plane(0), raw.stride(0), raw.plane(1), raw.stride(1), raw.plane(2),
                       raw.stride(2), 0, 0, out_w, out_h, 0, 128, 128);
      black = raw.take();
    }
    buffer = gst_buffer_ref(black);
  }
  if (in_w != caps_width || in_h != caps_height || out_w != out_width || out_h != out_height) {
    // Frames of a bigger size that still wait would hold back the keyframe
    // of the smaller one the rate asks for, which replaces them: on a slow
    // link for seconds. (Only where the pacer hears of the encoder's keyframes.)
    if (pacer && key_hold && (out_w != out_width || out_h != out_height))
      pacer->size_changed(out_w, out_h, halved);
    caps_width = in_w;
    caps_height = in_h;
    out_width = out_w;
    out_height = out_h;
    gst_app_src_set_caps(GST_APP_SRC(appsrc), raw_caps(in_w, in_h, out_w, out_h).get());
  }
  stats->width = out_w;
  stats->height = out_h;
  stats->frames += 1;
  const auto now = monotonic_us();
  if (stats->first_frame_us == 0) stats->first_frame_us = now;
  stats->last_frame_us = now;
  stats->queued += 1;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

void SendBranch::on_data(const std::int16_t* samples, int, int rate, std::size_t channels, std::size_t frames) {
  if (!gate.load()) {
    // What waited from before the pause is not glued to what follows it.
    std::lock_guard lock(push_mu);
    audio_pending.clear();
    return;
  }
  push_audio(samples, rate, channels, frames);
}

void SendBranch::push_audio(const std::int16_t* samples, int rate, std::size_t channels, std::size_t frames) {
  const std::size_t count = frames * channels;
  const bool silent = track && !track->enabled();
  double energy = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = silent ? 0.0 : samples[i] / 32768.0;
    energy += s * s;
  }
  {
    // W3C media-source figures: level as RMS, energy as level squared times duration.
    std::lock_guard lock(stats->audio_mu);
    const double duration = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    const double level = count ? std::sqrt(energy / static_cast<double>(count)) : 0.0;
    stats->audio_level = level;
    stats->total_energy += level * level * duration;
    stats->total_duration += duration;
  }
  std::lock_guard lock(push_mu);
  const auto now = monotonic_us();
  if (rate != caps_rate || static_cast<int>(channels) != caps_channels) {
    audio_pending.clear();
    caps_rate = rate;
    caps_channels = static_cast<int>(channels);
    CapsPtr caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                     "interleaved", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT,
                                     static_cast<int>(channels), nullptr));
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps.get());
  }
  if (audio_pending.empty()) audio_pending_us = now;
  if (silent)
    audio_pending.insert(audio_pending.end(), count, 0);
  else
    audio_pending.insert(audio_pending.end(), samples, samples + count);
  // The encoder takes whole frames anyway: until one is there, nothing for its thread to do.
  const auto frame_samples =
      static_cast<std::size_t>(static_cast<std::int64_t>(rate) * kAudioFrameUs / 1'000'000) * channels;
  if (audio_pending.size() < frame_samples) return;
  const std::size_t bytes = audio_pending.size() * sizeof(std::int16_t);
  GstBuffer* buffer = gst_buffer_new_memdup(audio_pending.data(), bytes);
  audio_pending.clear();
  // Stamped when its first block came in, as that block alone would have been.
  if (GstClock* clock = gst_element_get_clock(appsrc)) {
    const GstClockTime base = gst_element_get_base_time(appsrc);
    const GstClockTime at = gst_clock_get_time(clock);
    const GstClockTime back = static_cast<GstClockTime>(now - audio_pending_us) * GST_USECOND;
    if (at >= base + back) GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = at - base - back;
    gst_object_unref(clock);
  }
  stats->frames += 1;
  stats->queued += 1;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

int SendBranch::on_encoded_image(const EncodedImage& image, const CodecSpecificInfo&) {
  const auto& bytes = *image.data;
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  if (!image.keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  stats->width = image.width;
  stats->height = image.height;
  stats->frames += 1;
  stats->queued += 1;
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK ? 0 : -1;
}

void update_send_branch(PcCore& pc, TransceiverState& state) {
  assert_owner(pc);
  std::shared_ptr<SendBranch> old;
  std::shared_ptr<TrackCore> track;
  SendFormat negotiated;
  bool gate = false;
  int bitrate = 0;
  double scale = 1.0;
  double max_fps = 0.0;
  SdpVideoFormat format;
  {
    std::lock_guard lock(state.mu);
    track = state.sender_track ? state.sender_track->core() : nullptr;
    const bool active = state.encodings.empty() || state.encodings[0].active;
    gate = !pc.closed.load() && !state.stopped && sends(state.direction) && active;
    if (!state.encodings.empty()) {
      const auto& e = state.encodings[0];
      if (e.has_max_bitrate_bps && e.max_bitrate_bps > 0) bitrate = e.max_bitrate_bps;
      if (e.has_scale_resolution_down_by && e.scale_resolution_down_by > 1.0) scale = e.scale_resolution_down_by;
      if (e.has_max_framerate && e.max_framerate > 0) max_fps = e.max_framerate;
    }
    old = state.send_branch;
  }
  if (track && !pc.closed.load()) negotiated = negotiated_format(pc, state);
  const CodecEntry* codec = negotiated.codec;
  if (codec) format = format_for(*codec, state);
  if (bitrate == 0) bitrate = state.kind == MediaType::Audio ? kDefaultAudioBitrate : kDefaultVideoBitrate;
  // The ceiling; the encoder runs at what the bandwidth estimate gives it below that.
  const int max_bitrate = bitrate;
  bitrate = send_bitrate(state.kind, max_bitrate, old.get());

  std::optional<EncoderChoice> choice;
  if (codec && state.kind == MediaType::Video) choice = pc.factory->encoders->Create(format);
  if (codec && state.kind == MediaType::Audio) choice = EncoderChoice{EncoderChoice::Kind::Software, "opusenc", format, true};

  const bool same =
      old && codec && old->codec == codec && old->payload_type == negotiated.payload_type &&
      old->mid_extension_id == negotiated.mid_extension_id &&
      old->twcc_extension_id == negotiated.twcc_extension_id && old->track == track && choice &&
      old->choice.kind == choice->kind && old->choice.element == choice->element;
  if (same) {
    old->gate = gate;
    old->scale_down = scale;
    old->max_bitrate = max_bitrate;
    apply_bitrate(*old, bitrate);
    if (old->kind == MediaType::Video && old->max_framerate.load() != frame_rate_limit(max_fps))
      apply_frame_rate_limit(*old, max_fps);
    return;
  }
  SourceContinuity source;
  if (old) {
    old->detach();
    source.next_seqnum = retire(*old);
    std::lock_guard lock(state.mu);
    state.send_branch.reset();
  }
  // What the old branch sent goes on counting: the new one starts at its rate.
  const std::int64_t used_bps = old ? old->used_bps : -1;
  old.reset();
  if (!codec || !choice || !track || !state.sink_pad) return;
  {
    std::lock_guard lock(state.mu);
    // Once per transceiver, as the remote's receive side expects.
    while (state.send_ssrc == 0) state.send_ssrc = g_random_int();
    if (state.send_timestamp_offset == 0)
      state.send_timestamp_offset = (g_random_int() & 0x7fffffffu) | 1u;
    source.ssrc = state.send_ssrc;
    source.timestamp_offset = state.send_timestamp_offset;
  }
  pc.sender_clocks->add(source.ssrc, codec->clock_rate);
  auto branch = build(pc, state, negotiated, *choice, track, bitrate, source);
  if (!branch) return;
  branch->gate = gate;
  branch->scale_down = scale;
  branch->max_bitrate = max_bitrate;
  branch->applied_bitrate = bitrate;
  branch->used_bps = used_bps;
  branch->keeps_size = track->video && track->video->screencast();
  {
    std::lock_guard lock(state.mu);
    state.send_branch = branch;
  }
  attach_sink(*branch, pc, max_fps);
}

void attach_send_media(PcCore& pc, TransceiverState& state) { update_send_branch(pc, state); }

void tune_key_requests(SendBranch& branch) {
  if (!branch.key_hold || !branch.pacer) return;
  const auto leave =
      branch.pacer->sending_time(branch.key_hold->keyframe_bytes());
  branch.key_hold->set_interval(static_cast<std::uint64_t>(key_request_interval_us(leave)) * 1000);
}

void apply_bitrate(SendBranch& branch, int bps, double pacing) {
  bps = std::min(bps, branch.max_bitrate.load());
  if (bps <= 0) return;
  branch.applied_bitrate = bps;
  set_bitrate(branch.encoder, branch.choice.element, bps);
  if (branch.pacer) branch.pacer->set_bitrate(bps, pacing);
  if (branch.passthrough) branch.passthrough->set_rates(static_cast<std::uint64_t>(bps), 30.0);
}

void detach_all_media(PcCore& pc) {
  assert_owner(pc);
  for (auto& state : pc.transceivers) {
    std::shared_ptr<SendBranch> send;
    std::shared_ptr<ReceiveBranch> receive;
    {
      std::lock_guard lock(state->mu);
      send = std::move(state->send_branch);
      receive = std::move(state->receive_branch);
    }
    if (send) send->detach();
  }
  std::vector<std::shared_ptr<ReceiveBranch>> streams;
  {
    std::lock_guard lock(pc.mu);
    streams.swap(pc.pending_streams);
  }
  for (auto& stream : streams) {
    std::shared_ptr<TrackCore> track;
    MediaType kind = MediaType::Audio;
    {
      std::lock_guard lock(stream->resolve_mu);
      stream->failed = true;
      track = stream->track;
      kind = stream->kind;
    }
    if (kind == MediaType::Audio && track && pc.factory->media)
      pc.factory->media->remove_receiving_stream(static_cast<RemoteAudioFeed*>(track->audio.get()));
  }
}

}  // namespace rtc_bridge::impl
