// Events of the stack's connection, handed to the signaling thread.
#include "data_channel/channel_core.hpp"
#include "enum_table.hpp"
#include "media/branches.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/rtp.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/session_description.hpp"
#include "rtp/direction.hpp"
#include "webrtc/bridge_log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rtc_bridge::impl {
namespace {

using Weak = std::weak_ptr<PcCore>;

void free_weak(gpointer data, GClosure*) {
  delete static_cast<Weak*>(data);
}

Weak& weak_of(gpointer data) {
  return *static_cast<Weak*>(data);
}

template <class E>
E read_enum(GstElement* element, const char* property) {
  E value{};
  g_object_get(element, property, &value, nullptr);
  return value;
}

void on_negotiation_needed(GstElement*, gpointer data) {
  auto& weak = weak_of(data);
  auto pc = weak.lock();
  if (!pc) return;
  const std::uint32_t id = pc->negotiation_event_id.fetch_add(1) + 1;
  post_to_observer(weak, [id](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
    if (p->closed.load()) return;
    o.on_renegotiation_needed();
    o.on_negotiation_needed_event(id);
  });
}

// The media id of an m-line of the local description, empty when unknown.
std::string local_mid(PcCore& pc, guint mline) {
  auto sdp = pc.description("local-description");
  if (!sdp || mline >= gst_sdp_message_medias_len(sdp.get())) return {};
  const gchar* mid =
      gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp.get(), mline), "mid");
  return mid ? mid : "";
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (!candidate || !*candidate) return;  // an empty line marks the end of gathering
  // The media id is read from the description on the connection's thread.
  post_to_observer(weak_of(data), [mline, line = std::string(candidate)](
                                      PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
    o.on_ice_candidate(
        IceCandidate::from_stack(local_mid(*p, mline), static_cast<std::int32_t>(mline), line));
  });
}

void on_signaling_state(GObject* object, GParamSpec*, gpointer data) {
  const auto state =
      from_gst(read_enum<GstWebRTCSignalingState>(GST_ELEMENT(object), "signaling-state"));
  post_to_observer(weak_of(data),
                   [state](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
                     if (!p->closed.load()) o.on_signaling_change(state);
                   });
}

void on_ice_connection_state(GObject* object, GParamSpec*, gpointer data) {
  const auto state =
      from_gst(read_enum<GstWebRTCICEConnectionState>(GST_ELEMENT(object), "ice-connection-state"));
  post_to_observer(weak_of(data),
                   [state](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
                     if (p->closed.load()) return;
                     o.on_ice_connection_change(state);
                     o.on_standardized_ice_connection_change(state);
                   });
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  const auto state =
      from_gst(read_enum<GstWebRTCPeerConnectionState>(GST_ELEMENT(object), "connection-state"));
  post_to_observer(weak_of(data),
                   [state](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
                     if (!p->closed.load()) o.on_connection_change(state);
                   });
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  const auto state =
      from_gst(read_enum<GstWebRTCICEGatheringState>(GST_ELEMENT(object), "ice-gathering-state"));
  post_to_observer(weak_of(data),
                   [state](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
                     if (!p->closed.load()) o.on_ice_gathering_change(state);
                   });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& weak = weak_of(data);
  auto pc = weak.lock();
  if (!pc) return;
  // Handlers go on at once, so no message of the new channel is lost; the
  // connection lists it on its own thread.
  auto core = std::make_shared<ChannelCore>(channel, pc->signaling, pc->receive_gate, pc->webrtc);
  core->remote_opened = true;
  core->attach(core);
  pc->signaling->post([weak, core] {
    auto p = weak.lock();
    if (!p) return;
    std::erase_if(p->unannounced_channels, [&](const auto& entry) {
      if (entry.first != core->channel) return false;
      gst_object_unref(entry.first);
      return true;
    });
    // Released already: its stream was reset before the stack announced it.
    if (g_object_get_data(G_OBJECT(core->channel), kRetiredChannel)) {
      core->released = true;
      return;
    }
    p->prune_channels();
    const auto open = std::count_if(
        p->channels.begin(), p->channels.end(), [](const std::shared_ptr<ChannelCore>& c) {
          return c->remote_opened && c->current_state() != DataChannelState::Closed;
        });
    if (static_cast<std::size_t>(open) >= kMaxRemoteChannels) {
      // Closed at once; what it holds goes once the close completes.
      if (p->refused_count++ % 1000 == 0) {
        gint id = -1;
        g_object_get(core->channel, "id", &id, nullptr);
        bridge_log(
            Severity::Warning, kPeerConnectionTag,
            fmt::format(
                "the remote opened more than {} data channels; channel {} closed ({} so far)",
                kMaxRemoteChannels, id, p->refused_count));
      }
      gst_webrtc_data_channel_close(core->channel);
      if (core->current_state() == DataChannelState::Closed)
        core->release_stack_elements();
      else
        p->refused_channels.push_back(core);
      return;
    }
    p->channels.push_back(core);
    if (p->observer) p->observer->on_data_channel(DataChannel::wrap(p->runtime, core));
  });
}

// The stack's thread: a channel the remote began to open; the connection
// follows it until the stack announces it or the remote resets its stream.
void on_prepare_data_channel(GstElement*, GstWebRTCDataChannel* channel, gboolean local,
                             gpointer data) {
  if (local) return;
  auto pc = weak_of(data).lock();
  if (!pc) return;
  const std::uint64_t n = ++pc->remote_channels_begun;
  auto* held = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  if (!pc->signaling->post([weak = weak_of(data), held, n] {
        auto p = weak.lock();
        if (!p) return gst_object_unref(held);
        // Bounded: past it the oldest is no longer followed (the stack keeps it).
        if (p->unannounced_channels.size() >= kMaxUnannouncedChannels) {
          gst_object_unref(p->unannounced_channels.front().first);
          p->unannounced_channels.erase(p->unannounced_channels.begin());
        }
        p->unannounced_channels.emplace_back(held, n);
      }))
    gst_object_unref(held);
}

// A streaming thread: the remote reset a stream. A channel it reset before
// the stack announced it stays with the stack for good (never open, never
// closed, with its elements and a thread); the connection looks at every
// channel begun so far and not announced.
void on_stream_reset(GstElement* sctpdec, GstPad*, gpointer data) {
  auto pc = weak_of(data).lock();
  if (!pc) return;
  const std::uint64_t begun = pc->remote_channels_begun.load();
  gst_object_ref(sctpdec);
  if (!pc->signaling->post([weak = weak_of(data), sctpdec, begun] {
        if (auto p = weak.lock()) p->retire_cut_off_channels(sctpdec, begun);
        gst_object_unref(sctpdec);
      }))
    gst_object_unref(sctpdec);
}

void on_sctp_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "sctpdec") return;
  g_signal_connect_data(element, "pad-removed", G_CALLBACK(on_stream_reset),
                        new Weak(weak_of(data)), free_weak, GConnectFlags(0));
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (auto pc = weak_of(data).lock(); pc && !pc->closed.load()) start_receive_branch(pc, pad);
}

void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
  // The stack cannot change directions later: every transceiver is negotiated
  // send-and-receive, and the bridge gates media by the requested direction.
  // Called inside the stack's own creation of the transceiver, which may run on
  // its thread: the bridge's state for it is made on the connection's thread
  // when that next lists the transceivers.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
}

template <class F>
void connect(PcCore& pc, const std::shared_ptr<PcCore>& self, const char* signal, F fn) {
  pc.handlers.push_back(g_signal_connect_data(pc.webrtc, signal, G_CALLBACK(fn), new Weak(self),
                                              free_weak, GConnectFlags(0)));
}

// Direction attribute of an m-line; send-and-receive when none is given.
bool remote_media_sends(const GstSDPMedia* media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const auto* a = gst_sdp_media_get_attribute(media, i);
    const std::string key = a->key ? a->key : "";
    if (key == "recvonly" || key == "inactive") return false;
    if (key == "sendrecv" || key == "sendonly") return true;
  }
  return gst_sdp_media_get_port(media) != 0 ||
         gst_sdp_media_get_attribute_val(media, "bundle-only");
}

std::vector<std::string> media_stream_ids(const GstSDPMedia* media) {
  std::vector<std::string> ids;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const auto* a = gst_sdp_media_get_attribute(media, i);
    if (!a->key || std::string_view(a->key) != "msid" || !a->value) continue;
    std::string value = a->value;
    const auto space = value.find(' ');
    const std::string id = value.substr(0, space);
    if (!id.empty() && id != "-") ids.push_back(id);
  }
  return ids;
}

}  // namespace

void connect_events(const std::shared_ptr<PcCore>& self) {
  PcCore& pc = *self;
  connect(pc, self, "on-negotiation-needed", on_negotiation_needed);
  connect(pc, self, "on-ice-candidate", on_ice_candidate);
  connect(pc, self, "notify::signaling-state", on_signaling_state);
  connect(pc, self, "notify::ice-connection-state", on_ice_connection_state);
  connect(pc, self, "notify::connection-state", on_connection_state);
  connect(pc, self, "notify::ice-gathering-state", on_gathering_state);
  connect(pc, self, "on-data-channel", on_data_channel);
  connect(pc, self, "prepare-data-channel", on_prepare_data_channel);
  connect(pc, self, "deep-element-added", on_sctp_element_added);
  connect(pc, self, "on-new-transceiver", on_new_transceiver);
  connect(pc, self, "pad-added", on_pad_added);
}

void report_remote_tracks(const std::shared_ptr<PcCore>& self, DescriptionReads& reads) {
  PcCore& pc = *self;
  const GstSDPMessage* remote = reads.get("remote-description");
  if (!remote || !pc.observer) return;
  std::map<std::string, const GstSDPMedia*, std::less<>> by_mid;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote); ++i) {
    const auto* m = gst_sdp_message_get_media(remote, i);
    if (const gchar* v = gst_sdp_media_get_attribute_val(m, "mid")) by_mid.emplace(v, m);
  }
  for (auto& state : pc.transceiver_list()) {
    // Before an answer exists, the stack has placed the transceiver but not named it yet.
    const std::string mid = state->mid();
    guint mline = G_MAXUINT;
    g_object_get(state->gst, "mlineindex", &mline, nullptr);
    {
      std::lock_guard lock(state->mu);
      if (state->pending_mline >= 0) mline = static_cast<guint>(state->pending_mline);
    }
    const GstSDPMedia* media = nullptr;
    if (mid.empty()) {
      if (mline < gst_sdp_message_medias_len(remote))
        media = gst_sdp_message_get_media(remote, mline);
    } else if (auto it = by_mid.find(mid); it != by_mid.end()) {
      media = it->second;
    }
    if (!media) continue;
    bool report = false;
    {
      std::lock_guard lock(state->mu);
      state->remote_sends = remote_media_sends(media);
      state->remote_stream_ids = media_stream_ids(media);
      if (state->remote_sends && receives(state->direction) && !state->track_reported) {
        state->track_reported = true;
        report = true;
      }
    }
    if (!report) continue;
    std::vector<std::shared_ptr<MediaStream>> streams;
    for (const auto& id : state->remote_stream_ids)
      streams.push_back(std::make_shared<MediaStream>(pc.runtime, id));
    pc.observer->on_add_track(RtpReceiver::make_unique(self, state), std::move(streams));
    if (!pc.observer) return;
    pc.observer->on_track(RtpTransceiver::make(self, state));
  }
}

}  // namespace rtc_bridge::impl
