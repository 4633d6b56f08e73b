// Receive branches: one received RTP stream, decoded in a pipeline of its own.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <cassert>
#include <chrono>

#include "codecs/encoder_settings.hpp"
#include "factory_core.hpp"
#include "media/branches.hpp"
#include "media/media_engine.hpp"
#include "media/monotonic.hpp"
#include "media/track_core.hpp"
#include "peer_connection/negotiated.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtp/direction.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kReceiveMediaTag = "src/receive_media.cpp";

// A decoded frame kept mapped for as long as any buffer object refers to it.
class GstFrameData : public FrameData {
 public:
  static std::shared_ptr<GstFrameData> wrap(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return nullptr;
    if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420) return nullptr;
    auto data = std::shared_ptr<GstFrameData>(new GstFrameData());
    if (!gst_video_frame_map(&data->frame_, &info, buffer, GST_MAP_READ)) return nullptr;
    data->mapped_ = true;
    return data;
  }
  ~GstFrameData() override {
    if (mapped_) gst_video_frame_unmap(&frame_);
  }
  VideoFrameBufferType type() const override { return VideoFrameBufferType::I420; }
  int width() const override { return GST_VIDEO_FRAME_WIDTH(&frame_); }
  int height() const override { return GST_VIDEO_FRAME_HEIGHT(&frame_); }
  std::uint8_t* plane(int i) override {
    return i >= 0 && i < 3 ? static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, i))
                           : nullptr;
  }
  int stride(int i) const override {
    return i >= 0 && i < 3 ? GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, i) : 0;
  }

 private:
  GstFrameData() = default;
  GstVideoFrame frame_{};
  bool mapped_ = false;
};

struct Context {
  std::weak_ptr<ReceiveBranch> branch;
  std::weak_ptr<PcCore> pc;
};

bool delivers(ReceiveBranch& branch) {
  auto state = branch.state.lock();
  if (!state) return false;
  std::lock_guard lock(state->mu);
  return receives(state->direction) && !state->stopped;
}

void post_resolve(const std::shared_ptr<ReceiveBranch>& branch, GstSample* first);

void push_to_decoder(ReceiveBranch& branch, GstSample* sample) {
  // A failed decode branch drops its stream; the connection goes on.
  if (branch.failed.load() || !branch.decode_src) return;
  branch.stats->queued += 1;
  gst_app_src_push_sample(GST_APP_SRC(branch.decode_src),
                          sample);  // never blocks: the queue is leaky
}

// The stack's RTP thread: it only hands packets on. The first packet of a
// stream asks the connection's thread to build the decoder; until it stands,
// a few packets wait (the oldest dropped past the bound).
GstFlowReturn on_rtp(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  auto branch = static_cast<Context*>(data)->branch.lock();
  bool resolved = false;
  if (branch) {
    std::lock_guard lock(branch->resolve_mu);
    resolved = branch->resolved;
    if (!resolved) {
      if (!branch->resolving) {
        branch->resolving = true;
        post_resolve(branch, sample);
      }
      branch->early.push_back(gst_sample_ref(sample));
      if (branch->early.size() > ReceiveBranch::kEarlyPackets) {
        gst_sample_unref(branch->early.front());
        branch->early.pop_front();
      }
    }
  }
  if (branch && resolved) push_to_decoder(*branch, sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Set while a decode pipeline's streaming thread is inside our callback: a
// branch released there must not stop its pipeline from that same thread.
thread_local bool t_in_decode_thread = false;

struct DecodeThreadMark {
  DecodeThreadMark() { t_in_decode_thread = true; }
  ~DecodeThreadMark() { t_in_decode_thread = false; }
};

GstFlowReturn on_decoded(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  auto* ctx = static_cast<Context*>(data);
  const DecodeThreadMark mark;  // declared before the branch: still set when the branch goes
  auto branch = ctx->branch.lock();
  if (!branch || !delivers(*branch)) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  const auto now = monotonic_us();
  if (branch->stats->first_frame_us == 0) branch->stats->first_frame_us = now;
  branch->stats->last_frame_us = now;
  if (branch->kind == MediaType::Video) {
    if (auto frame = GstFrameData::wrap(sample)) {
      branch->stats->frames += 1;
      branch->stats->width = frame->width();
      branch->stats->height = frame->height();
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      const std::int64_t ts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1000 : now;
      run_guarded(
          [&] {
            static_cast<RemoteVideoFeed*>(branch->track->video.get())
                ->deliver(VideoFrame(frame, ts, 0));
          },
          "video sink");
    }
  } else {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const std::size_t frames = map.size / (sizeof(std::int16_t) * RemoteAudioFeed::kChannels);
      static_cast<RemoteAudioFeed*>(branch->track->audio.get())
          ->write(reinterpret_cast<const std::int16_t*>(map.data), frames);
      branch->stats->frames += frames;
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

gboolean on_decode_bus(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
  auto branch = static_cast<Context*>(data)->branch.lock();
  if (!branch || branch->failed.exchange(true)) return G_SOURCE_CONTINUE;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  bridge_log(Severity::Error, kReceiveMediaTag,
             std::string("a received stream could not be decoded and is dropped: ") +
                 (error && error->message ? error->message : ""));
  if (error) g_error_free(error);
  return G_SOURCE_CONTINUE;
}

// The decoder's keyframe requests end at its appsrc; they go on into the
// connection, where the RTP session sends them as a PLI, at most one per
// 300 ms per stream. Runs on the decode streaming thread: pushing an event
// upstream there is quick.
struct KeyRequests {
  std::weak_ptr<ReceiveBranch> branch;
  std::atomic<std::int64_t> last_us{0};
};

GstPadProbeReturn forward_key_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  auto* requests = static_cast<KeyRequests*>(data);
  auto branch = requests->branch.lock();
  const auto now = monotonic_us();
  if (!branch || !branch->tap || now - requests->last_us.load() < 300'000)
    return GST_PAD_PROBE_DROP;
  requests->last_us = now;
  GstPad* sink = gst_element_get_static_pad(branch->tap, "sink");
  gst_pad_push_event(sink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(sink);
  return GST_PAD_PROBE_DROP;
}

// The branch's decoding chain, from its appsrc to its appsink; empty when
// nothing here decodes the stream.
std::vector<ElementSpec> decode_chain(PcCore& pc, MediaType kind, const std::string& encoding) {
  ElementSpec in{"appsrc", "in", {{"is-live", "true"}, {"format", "time"}}};
  ElementSpec out{"appsink", "out", {{"sync", "false"}}};
  if (kind == MediaType::Audio)
    return {in,
            {"rtpopusdepay"},
            {"opusdec", {}, {{"plc", "true"}}},
            {"audioconvert"},
            {"audioresample"},
            caps_filter("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2"),
            out};
  auto choice = pc.factory->decoders->Create({encoding, {}, {}});
  const auto* codec = find_codec(encoding);
  if (!choice || !codec) return {};
  // A lost packet asks the sender for a keyframe, and the decoder gets none
  // of the broken frames before it (forwarded as a PLI: forward_key_requests).
  std::vector<ElementSpec> d{in,
                             {installed_element(codec->depayloader),
                              {},
                              {{"request-keyframe", "true"}, {"wait-for-keyframe", "true"}}}};
  // Every decoder has its parser in front: a decoder that cannot negotiate must not stall the
  // stream.
  if (!choice->parser.empty()) d.push_back({choice->parser});
  d.push_back(decoder_settings(choice->decoder));
  d.push_back({"videoconvert"});
  d.push_back(caps_filter("video/x-raw,format=I420"));
  d.push_back(out);
  return d;
}

}  // namespace

ReceiveBranch::~ReceiveBranch() {
  for (GstSample* sample : early) gst_sample_unref(sample);
  if (bus_source) {
    g_source_destroy(bus_source);
    g_source_unref(bus_source);
  }
  if (decode && t_in_decode_thread) {
    // Released on a decode streaming thread: GStreamer's helper thread stops
    // the pipeline and drops our reference.
    gst_element_call_async(
        decode,
        [](GstElement* element, gpointer) {
          gst_element_set_state(element, GST_STATE_NULL);
          gst_object_unref(element);
        },
        nullptr, nullptr);
  } else if (decode) {
    gst_element_set_state(decode, GST_STATE_NULL);
    gst_object_unref(decode);
  }
  if (decode_src) gst_object_unref(decode_src);
  if (tap) gst_object_unref(tap);
}

namespace {

// The media id a packet carries in its header extension at one of `ids`, if any.
std::string packet_mid(GstSample* sample, const std::vector<int>& ids) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return {};
  gpointer data = nullptr;
  guint size = 0;
  std::string mid;
  for (int id : ids) {
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &data,
                                                    &size) &&
        data) {
      mid.assign(static_cast<const char*>(data), size);
      break;
    }
  }
  gst_rtp_buffer_unmap(&rtp);
  return mid;
}

std::shared_ptr<TransceiverState> owner_of(PcCore& pc, const std::string& mid, MediaType kind) {
  const auto list = pc.transceiver_list();
  for (const auto& s : list)
    if (!mid.empty() && s->mid() == mid) return s;
  // A sender without media ids: the first transceiver of the kind that receives nothing yet.
  for (const auto& s : list) {
    std::lock_guard lock(s->mu);
    if (s->kind == kind && !s->receive_branch) return s;
  }
  return nullptr;
}

// A stream that failed or was replaced leaves the connection's list, and
// with its last holder its decoder and its early packets go. Its tap stays
// linked (an unlinked pad of the stack could stop the whole bundle) and
// drops what comes; the source guard bounds how many there can be.
void forget_stream(PcCore& pc, const ReceiveBranch* branch) {
  std::lock_guard lock(pc.mu);
  std::erase_if(pc.pending_streams, [branch](const auto& b) { return b.get() == branch; });
}

// The connection's thread: finds the stream's transceiver and builds its decoder.
void resolve(ReceiveBranch& branch, GstSample* first) {
  auto pc = branch.pc.lock();
  if (!pc || pc->closed.load()) return;
  assert(pc->signaling->on_thread());
  const GstStructure* s = branch.caps ? gst_caps_get_structure(branch.caps.get(), 0) : nullptr;
  const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
  const gchar* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
  const MediaType kind =
      media && std::string_view(media) == "video" ? MediaType::Video : MediaType::Audio;
  auto remote = pc->description("remote-description");
  auto state = owner_of(*pc, packet_mid(first, mid_extension_ids(remote.get())), kind);
  if (!state || state->kind != kind || !encoding) {
    bridge_log(Severity::Warning, kReceiveMediaTag,
               "a received stream belongs to no transceiver here and is dropped");
    branch.failed = true;
    forget_stream(*pc, &branch);
    return;
  }
  branch.kind = kind;
  branch.state = state;
  branch.stats->mime_type = std::string(kind == MediaType::Audio ? "audio/" : "video/") +
                            (std::string_view(encoding) == "OPUS" ? "opus" : encoding);
  branch.track = state->receiver_track;
  const std::vector<ElementSpec> chain = decode_chain(*pc, kind, encoding);
  if (chain.empty()) {
    bridge_log(Severity::Warning, kReceiveMediaTag,
               "a received stream has no decoder here and is dropped");
    branch.failed = true;
    forget_stream(*pc, &branch);
    return;
  }
  std::string error;
  GstElement* decode = make_chain(chain, ChainHolder::Pipeline, error);
  if (!decode) {
    bridge_log(Severity::Error, kReceiveMediaTag, "decode branch: " + error);
    branch.failed = true;
    forget_stream(*pc, &branch);
    return;
  }
  branch.decode = decode;
  branch.decode_src = gst_bin_get_by_name(GST_BIN(decode), "in");
  gst_app_src_set_caps(GST_APP_SRC(branch.decode_src), branch.caps.get());
  bound_appsrc(branch.decode_src, kReceiveQueueBound, branch.stats);
  if (kind == MediaType::Video) {
    GstPad* src = gst_element_get_static_pad(branch.decode_src, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, forward_key_request,
                      new KeyRequests{branch.self, {}},
                      [](gpointer p) { delete static_cast<KeyRequests*>(p); });
    gst_object_unref(src);
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(decode), "out");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_decoded;
  gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, new Context{branch.self, {}},
                             [](gpointer p) { delete static_cast<Context*>(p); });
  gst_object_unref(out);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(decode));
  branch.bus_source = gst_bus_create_watch(bus);
  g_source_set_callback(
      branch.bus_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_decode_bus)),
      new Context{branch.self, {}}, [](gpointer p) { delete static_cast<Context*>(p); });
  g_source_attach(branch.bus_source, pc->runtime->network_thread().context());
  gst_object_unref(bus);
  gst_element_set_state(decode, GST_STATE_PLAYING);
  auto choice =
      kind == MediaType::Video ? pc->factory->decoders->Create({encoding, {}, {}}) : std::nullopt;
  branch.stats->implementation = choice ? choice->decoder : "opusdec";
  std::shared_ptr<ReceiveBranch> replaced;
  {
    std::lock_guard lock(state->mu);
    replaced = std::exchange(state->receive_branch, branch.self.lock());
  }
  // A stream that took the transceiver over: the old one's decoder stops and
  // its packets are dropped from now on.
  if (replaced && replaced.get() != &branch) {
    if (!replaced->failed.exchange(true) && replaced->decode)
      gst_element_set_state(replaced->decode, GST_STATE_NULL);
    forget_stream(*pc, replaced.get());
  }
  if (kind == MediaType::Audio && pc->factory->media)
    pc->factory->media->add_receiving_stream(
        std::static_pointer_cast<RemoteAudioFeed>(branch.track->audio), branch.track);
}

void post_resolve(const std::shared_ptr<ReceiveBranch>& branch, GstSample* first) {
  auto pc = branch->pc.lock();
  if (!pc) return;
  std::shared_ptr<GstSample> packet(gst_sample_ref(first), gst_sample_unref);
  pc->signaling->post([weak = branch->self, packet] {
    auto b = weak.lock();
    if (!b) return;
    resolve(*b, packet.get());
    std::deque<GstSample*> early;
    {
      std::lock_guard lock(b->resolve_mu);
      b->resolved = true;
      early.swap(b->early);
    }
    // In order: the RTP thread pushes only after it saw `resolved`, and the
    // appsrc keeps what both push in the order they pushed it.
    for (GstSample* sample : early) {
      push_to_decoder(*b, sample);
      gst_sample_unref(sample);
    }
  });
}

}  // namespace

void start_receive_branch(const std::shared_ptr<PcCore>& pc, GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto branch = std::make_shared<ReceiveBranch>();
  branch->self = branch;
  branch->pc = pc;
  branch->pipeline = pc->pipeline;
  branch->caps.reset(gst_pad_get_current_caps(pad));
  if (!branch->caps) branch->caps.reset(gst_pad_query_caps(pad, nullptr));
  if (const GstStructure* s =
          branch->caps ? gst_caps_get_structure(branch->caps.get(), 0) : nullptr) {
    guint ssrc = 0;
    if (gst_structure_get_uint(s, "ssrc", &ssrc)) branch->stats->ssrc = ssrc;
  }
  // Inside the connection: an RTP sink that never refuses data. It runs on
  // the stack's RTP thread, which it only hands the packet on from: a queue
  // in front would cost a thread and a wake-up per packet.
  GstElement* tap = gst_element_factory_make("appsink", nullptr);
  g_object_set(tap, "sync", FALSE, "async", FALSE, nullptr);
  GstAppSinkCallbacks rtp_callbacks{};
  rtp_callbacks.new_sample = on_rtp;
  gst_app_sink_set_callbacks(GST_APP_SINK(tap), &rtp_callbacks, new Context{branch, {}},
                             [](gpointer p) { delete static_cast<Context*>(p); });
  gst_bin_add(GST_BIN(pc->pipeline), tap);
  // Playing before the stack pushes the first packet into it.
  gst_element_sync_state_with_parent(tap);
  branch->tap = GST_ELEMENT(gst_object_ref(tap));
  {
    std::lock_guard lock(pc->mu);
    pc->pending_streams.push_back(branch);
  }
  GstPad* sink = gst_element_get_static_pad(tap, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

}  // namespace rtc_bridge::impl
