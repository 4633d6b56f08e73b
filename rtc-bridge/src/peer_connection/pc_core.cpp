#include "peer_connection/pc_core.hpp"

#include <agent.h>
#include <gst/webrtc/nice/nice.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <thread>

#include "bwe/rate_adapter.hpp"
#include "data_channel/channel_core.hpp"
#include "enum_table.hpp"
#include "factory_core.hpp"
#include "media/track_core.hpp"
#include "peer_connection/negotiated.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

// The pace of connectivity checks: the least the ICE rules allow. libnice's
// 20 ms spends two of its ticks between a pair's first answer and its
// nomination (the regular kind webrtcbin asks for), most of a join's ICE time.
constexpr guint kCheckPacingMs = 5;

// libnice asks the router to map ports (UPnP) by default; a call needs no
// mapping, and the discovery would reach beyond the addresses ICE may use.
void tune_ice_agent(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    GObjectClass* type = G_OBJECT_GET_CLASS(agent);
    if (g_object_class_find_property(type, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    if (g_object_class_find_property(type, "stun-pacing-timer"))
      g_object_set(agent, "stun-pacing-timer", kCheckPacingMs, nullptr);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

// Restricts the ICE agent to the given addresses (test option).
bool add_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return false;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  bool ok = agent != nullptr;
  for (const auto& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!agent || !nice_address_set_from_string(&address, text.c_str()) ||
        !nice_agent_add_local_address(agent, &address))
      ok = false;
  }
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  if (agent) g_object_unref(agent);
  gst_object_unref(ice);
  return ok;
}

// Runs `fn` on each element of the stack made by the factory `name`.
template <class Fn>
void for_each_made_by(GstElement* webrtc, std::string_view name, Fn fn) {
  for (const auto& element : take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(webrtc)))) {
    GstElementFactory* factory = gst_element_get_factory(element.get());
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == name) fn(element.get());
  }
}

// Adds `probe` for events of `type` on the output of each SCTP encoder of the stack.
void probe_sctp_sender_output(GstElement* webrtc, GstPadProbeType type, GstPadProbeCallback probe) {
  for_each_made_by(webrtc, "sctpenc", [&](GstElement* element) {
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src) return;
    gst_pad_add_probe(src, type, probe, nullptr, nullptr);
    gst_object_unref(src);
  });
}

// The SCTP encoder waits inside its chain function for room in the
// association's send buffer. A peer that stopped reading keeps it there, and
// the pipeline could then never stop; flushing its inputs ends that wait.
void unblock_sctp_sender(GstElement* webrtc) {
  for_each_made_by(webrtc, "sctpenc", [](GstElement* element) {
    for (const auto& pad : take_all<GstPad>(gst_element_iterate_sink_pads(element)))
      gst_pad_send_event(pad.get(), gst_event_new_flush_start());
  });
}

// unblock_sctp_sender while the connection goes on: the encoder would pass
// the flush on to the transport it shares with the media, which then would
// send nothing more.
void unblock_sctp_sender_alone(GstElement* webrtc) {
  probe_sctp_sender_output(webrtc, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
                           [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; });
  unblock_sctp_sender(webrtc);
}

// The SCTP decoder aborts the process on a message for a stream that has no
// pad (a channel closed a moment ago) once the association is no longer
// connected, and the stop ends the association while a remote that goes on
// sending still feeds the decoder. Its input is cut before the stop: later
// packets are dropped, and one already inside (the probe runs under the pad's
// stream lock) is waited for, at most a second.
void stop_sctp_receiver(GstElement* webrtc) {
  for_each_made_by(webrtc, "sctpdec", [](GstElement* element) {
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (!sink) return;
    gst_pad_add_probe(
        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!g_rec_mutex_trylock(GST_PAD_GET_STREAM_LOCK(sink))) {
      if (std::chrono::steady_clock::now() >= until) {
        bridge_log(Severity::Warning, kPeerConnectionTag,
                   "the SCTP decoder's input did not return before the stop");
        gst_object_unref(sink);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_rec_mutex_unlock(GST_PAD_GET_STREAM_LOCK(sink));
    gst_object_unref(sink);
  });
}

bool from_factory(GstObject* object, std::string_view name) {
  if (!object || !GST_IS_ELEMENT(object)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  return factory && std::string_view(GST_OBJECT_NAME(factory)) == name;
}

// The transport failed; with `association` the SCTP association did (the
// remote aborted it, say): no channel can carry anything more, and none may
// stay open waiting for a close. Only posts: any thread.
void report_failure(const std::weak_ptr<PcCore>& weak, bool association) {
  auto pc = weak.lock();
  if (!pc || pc->closed.load()) return;
  if (association)
    pc->signaling->post([weak] {
      if (auto p = weak.lock()) {
        for (auto& c : p->channels) c->force_closed();
        for (auto& c : p->refused_channels) c->force_closed();
      }
    });
  if (pc->failure_reported.exchange(true)) return;
  post_to_observer(weak, [](PeerConnectionObserver& o, const std::shared_ptr<PcCore>& p) {
    if (p->closed.load()) return;
    o.on_ice_connection_change(IceConnectionState::Failed);
    o.on_standardized_ice_connection_change(IceConnectionState::Failed);
    o.on_connection_change(PeerConnectionState::Failed);
  });
}

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<PcCore>*>(data);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "";
  bridge_log(
      Severity::Error, kPeerConnectionTag,
      "pipeline error from " + source + ": " + (error && error->message ? error->message : ""));
  if (error) g_error_free(error);
  auto pc = weak->lock();
  if (!pc || pc->closed.load()) return G_SOURCE_CONTINUE;
  // A media branch of ours that fails stops only itself; inside the stack's
  // element it is the transport, which the stack would never report.
  const bool in_stack =
      GST_MESSAGE_SRC(message) &&
      gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(pc->webrtc));
  if (!in_stack) return G_SOURCE_CONTINUE;
  const bool association = from_factory(GST_MESSAGE_SRC(message), "sctpenc") ||
                           from_factory(GST_MESSAGE_SRC(message), "sctpdec");
  report_failure(*weak, association);
  return G_SOURCE_CONTINUE;
}

// Sends what repeat is due of the ABORT and waits for the next one, on the
// network thread. Stopped transport or not, the repeats end within seconds.
void repeat_abort(LoopThread* network, const std::shared_ptr<SctpAbort>& abort) {
  const auto now = std::chrono::steady_clock::now();
  auto due = abort->repeat(now);
  if (due.packet) abort->send(*due.packet);
  if (!due.next) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due.next - now);
  GSource* later =
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)));
  struct Next {
    LoopThread* network;
    std::shared_ptr<SctpAbort> abort;
  };
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        auto* next = static_cast<Next*>(data);
        repeat_abort(next->network, next->abort);
        return G_SOURCE_REMOVE;
      },
      new Next{network, abort}, [](gpointer data) { delete static_cast<Next*>(data); });
  g_source_attach(later, network->context());
  g_source_unref(later);
}

// How long the transport stays up once the connection ended: past the last
// repeat of the ABORT, and a remote that keeps retransmitting meanwhile is
// answered (SCTP retransmits 1 s after the last acknowledgement at the
// soonest, the next 2 s later).
constexpr guint kAbortLingerMs = 5000;

// The SCTP decoder passed its cap and stopped reading: the connection ends
// here for real. The association was aborted at the cap; its getters answer
// Closed from now on, the observer hears Failed and then the closed states,
// and the transport stops a few seconds later. A hostile peer ends only its
// own connection; an honest one sending far ahead of a stuck application does
// too.
void on_sctp_over_cap(const std::weak_ptr<PcCore>& weak) {
  auto pc = weak.lock();
  if (!pc || pc->closed.exchange(true)) return;
  bridge_log(Severity::Error, kPeerConnectionTag,
             "data channel " + std::to_string(pc->sctp_backlog->over_stream()) +
                 " overflowed the SCTP decoder's cap; the connection is closed");
  for (auto& c : pc->channels) {
    gst_webrtc_data_channel_close(c->channel);
    c->force_closed();
  }
  if (pc->observer) {
    if (!pc->failure_reported.exchange(true))
      pc->observer->on_connection_change(PeerConnectionState::Failed);
    pc->observer->on_signaling_change(SignalingState::Closed);
    pc->observer->on_ice_connection_change(IceConnectionState::Closed);
    pc->observer->on_standardized_ice_connection_change(IceConnectionState::Closed);
    pc->observer->on_connection_change(PeerConnectionState::Closed);
  }
  GSource* later = g_timeout_source_new(kAbortLingerMs);
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        if (auto p = static_cast<std::weak_ptr<PcCore>*>(data)->lock()) {
          p->shutdown();
          detach_all_media(*p);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<PcCore>(weak),
      [](gpointer data) { delete static_cast<std::weak_ptr<PcCore>*>(data); });
  g_source_attach(later, pc->signaling->context());
  g_source_unref(later);
}

// The stack's RTP session asks for the caps of a payload number it meets;
// the stack answers from the answer alone and we, after it, from our own
// descriptions. A streaming thread: only the table is read.
GstCaps* on_request_pt_map(GstElement*, guint, guint pt, gpointer data) {
  auto pc = static_cast<std::weak_ptr<PcCore>*>(data)->lock();
  if (!pc) return nullptr;
  std::lock_guard lock(pc->mu);
  auto it = pc->offered_payloads.find(static_cast<int>(pt));
  return it == pc->offered_payloads.end() ? nullptr : gst_caps_ref(it->second.get());
}

void serve_offered_payloads(GstElement* webrtc, const std::shared_ptr<PcCore>& self) {
  for_each_made_by(webrtc, "rtpbin", [&self](GstElement* element) {
    g_signal_connect_data(
        element, "request-pt-map", G_CALLBACK(on_request_pt_map), new std::weak_ptr<PcCore>(self),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<PcCore>*>(p); },
        G_CONNECT_AFTER);
  });
}

}  // namespace

// The SCTP encoder starts its output task again on an upstream RECONFIGURE or
// FLUSH_STOP, whatever its state. One that comes while the encoder stops, after
// its task ended and before its pads are off, leaves that task running in a
// stopped element: the stop, or the last unref of the stack, then waits for it
// for good. (An encoder with channels has its output flushing by then, from
// unblock_sctp_sender, and refuses such events anyway; one without has not.)
void keep_sctp_sender_stopped(GstElement* bin) {
  probe_sctp_sender_output(
      bin, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      [](GstPad*, GstPadProbeInfo* info, gpointer) {
        const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
        return type == GST_EVENT_RECONFIGURE || type == GST_EVENT_FLUSH_STOP ? GST_PAD_PROBE_DROP
                                                                             : GST_PAD_PROBE_OK;
      });
}

namespace {

// A task left running on an output of a stopped SCTP element waits on its
// queue, which only a flush ends; a pad takes the flush only while active.
// The flush comes first: stopping the task, and turning the pad off, wait
// for the stream lock that the waiting task holds.
void end_task_left_running(GstElement* element, GstPad* pad) {
  if (gst_pad_get_task_state(pad) != GST_TASK_STARTED) return;
  bridge_log(Severity::Warning, kPeerConnectionTag,
             std::string("the task of ") + GST_OBJECT_NAME(element) + ":" + GST_OBJECT_NAME(pad) +
                 " ran on after the stop; it is ended now");
  gst_pad_set_active(pad, TRUE);
  gst_pad_send_event(pad, gst_event_new_flush_start());
  gst_pad_stop_task(pad);
  gst_pad_set_active(pad, FALSE);
}

}  // namespace

// The stack starts its SCTP elements from its own thread once DTLS is up, by
// bringing them to its state of that moment; when that meets the stop, one
// can come up after the stack passed it on the way down. And an SCTP element
// starts its output tasks again on an upstream event, whatever its state.
// Either way a task runs on in a stopped pipeline, and the last unref of the
// stack then waits for it for good. The stack's thread has ended once the
// pipeline is stopped, so nothing starts them again after this.
void stop_elements_left_running(GstElement* pipeline) {
  for (const auto& element : take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(pipeline)))) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element.get(), &state, nullptr, 0);
    if (state > GST_STATE_NULL) {
      bridge_log(Severity::Warning, kPeerConnectionTag,
                 std::string(GST_OBJECT_NAME(element.get())) +
                     " still ran after the stop; it is stopped now");
      gst_element_set_state(element.get(), GST_STATE_NULL);
    }
    GstObject* object = GST_OBJECT(element.get());
    if (from_factory(object, "sctpenc") || from_factory(object, "sctpdec"))
      for (const auto& pad : take_all<GstPad>(gst_element_iterate_src_pads(element.get())))
        end_task_left_running(element.get(), pad.get());
  }
}

TransceiverState::TransceiverState(GstWebRTCRTPTransceiver* t, MediaType k) : gst(t), kind(k) {
  gst_object_ref(gst);
}

TransceiverState::~TransceiverState() {
  if (sink_pad) gst_object_unref(sink_pad);
  gst_object_unref(gst);
}

std::string TransceiverState::mid() const {
  gchar* mid = nullptr;
  g_object_get(gst, "mid", &mid, nullptr);
  std::string out = mid ? mid : "";
  g_free(mid);
  return out;
}

namespace {

RtpTransceiverDirection direction_of(const GstSDPMedia* media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const std::string key = gst_sdp_media_get_attribute(media, i)->key;
    if (key == "sendrecv") return RtpTransceiverDirection::SendRecv;
    if (key == "sendonly") return RtpTransceiverDirection::SendOnly;
    if (key == "recvonly") return RtpTransceiverDirection::RecvOnly;
    if (key == "inactive") return RtpTransceiverDirection::Inactive;
  }
  return RtpTransceiverDirection::SendRecv;
}

}  // namespace

std::optional<RtpTransceiverDirection> TransceiverState::negotiated(const PcCore& pc) const {
  if (mid().empty()) return std::nullopt;
  auto local = pc.description("current-local-description");
  auto remote = pc.description("current-remote-description");
  return negotiated(local.get(), remote.get());
}

std::optional<RtpTransceiverDirection> TransceiverState::negotiated(
    const GstSDPMessage* local, const GstSDPMessage* remote) const {
  const std::string m = mid();
  if (m.empty()) return std::nullopt;
  const auto* local_media = media_with_mid(local, m);
  if (!local_media || !media_with_mid(remote, m)) return std::nullopt;
  return direction_of(local_media);
}

PcCore::PcCore(std::shared_ptr<RtcRuntime> rt, std::shared_ptr<FactoryCore> f,
               std::unique_ptr<PeerConnectionObserver> obs)
    : runtime(std::move(rt)), factory(std::move(f)), observer(std::move(obs)) {
  signaling = &runtime->signaling_thread();
}

PcCore::~PcCore() {
  shutdown();
  for (auto& entry : unannounced_channels) gst_object_unref(entry.first);
  transceivers.clear();
  if (pipeline) gst_object_unref(pipeline);
}

bool PcCore::start(const std::shared_ptr<PcCore>& self) {
  const unsigned n = factory->next_pc.fetch_add(1);
  pipeline = gst_pipeline_new(("qev-pc" + std::to_string(n)).c_str());
  webrtc = gst_element_factory_make("webrtcbin", ("webrtcbin" + std::to_string(n)).c_str());
  if (!pipeline || !webrtc) {
    bridge_log(Severity::Error, kPeerConnectionTag,
               "Failed to create peer connection: webrtcbin is not available");
    if (webrtc) gst_object_unref(webrtc);
    webrtc = nullptr;
    return false;
  }
  gst_object_ref_sink(pipeline);
  // Nothing here plays against the clock; a fixed latency lets RTP timing work from the start.
  gst_pipeline_set_latency(GST_PIPELINE(pipeline), 0);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  tune_ice_agent(webrtc);
  if (!factory->ice_local_addresses.empty() &&
      !add_local_addresses(webrtc, factory->ice_local_addresses)) {
    bridge_log(Severity::Error, kPeerConnectionTag,
               "Failed to create peer connection: local ICE addresses refused");
    return false;
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  bus_source = gst_bus_create_watch(bus);
  g_source_set_callback(bus_source,
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus_message)),
                        new std::weak_ptr<PcCore>(self),
                        [](gpointer p) { delete static_cast<std::weak_ptr<PcCore>*>(p); });
  g_source_attach(bus_source, runtime->network_thread().context());
  gst_object_unref(bus);

  connect_events(self);
  serve_offered_payloads(webrtc, self);
  // Sender reports map capture time: send time needs the latency that the
  // pipeline never hands to the sinks webrtcbin adds while playing, and
  // without it every packet sent brought a warning on the media thread.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    gst_object_unref(rtpbin);
  }
  // All three run on the decoder's streaming thread: they only post. Our decoder
  // reads nothing past the cap, so the remote's side of a channel's close
  // would never be taken: the association is aborted there and then, from the
  // network thread, as the connection's own thread may be held by the very
  // application that fell behind. In case the remote missed that ABORT, it
  // goes out again a few times, and what the remote still sends is answered
  // with one. The remote's ABORT, kept from the stack, fails the connection here.
  LoopThread* network = &runtime->network_thread();
  sctp_backlog = std::make_shared<SctpBacklog>(
      [loop = signaling, network, abort = sctp_abort, weak = std::weak_ptr<PcCore>(self)] {
        network->post([network, abort, packet = abort->arm(std::chrono::steady_clock::now())] {
          if (packet) abort->send(*packet);
          repeat_abort(network, abort);
        });
        loop->post([weak] { on_sctp_over_cap(weak); });
      },
      kSctpBacklogCapBytes,
      [network, abort = sctp_abort](std::span<const std::uint8_t> packet) {
        if (auto reply = abort->answer(packet, std::chrono::steady_clock::now()))
          network->post([abort, reply = std::move(*reply)] { abort->send(reply); });
      },
      [loop = signaling, network, weak = std::weak_ptr<PcCore>(self)] {
        loop->post([] {
          bridge_log(Severity::Warning, kPeerConnectionTag,
                     "the remote aborted the data channels' association");
        });
        // The stack never learns of the end: a sender waiting in it for room
        // would keep its channel's stream lock, which closing the channel takes.
        network->post([weak] {
          if (auto p = weak.lock(); p && !p->closed.load()) unblock_sctp_sender_alone(p->webrtc);
        });
        report_failure(weak, true);
      });
  ReceiveGate::watch(pipeline, receive_gate, sctp_backlog);
  SsrcGuard::watch(pipeline, ssrc_guard);
  SenderClocks::watch(pipeline, sender_clocks);
  SctpAbort::watch(pipeline, sctp_abort, sctp_backlog);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    bridge_log(Severity::Error, kPeerConnectionTag,
               "Failed to create peer connection: pipeline did not start");
    return false;
  }
  rate = RateAdapter::start(self);
  GSource* stuck = g_timeout_source_new(kStuckCheckMs);
  g_source_set_callback(
      stuck,
      [](gpointer data) -> gboolean {
        auto pc = static_cast<std::weak_ptr<PcCore>*>(data)->lock();
        if (!pc || pc->closed.load()) return G_SOURCE_REMOVE;
        pc->close_stuck_channels(std::chrono::steady_clock::now());
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<PcCore>(self),
      [](gpointer p) { delete static_cast<std::weak_ptr<PcCore>*>(p); });
  g_source_attach(stuck, signaling->context());
  g_source_unref(stuck);
  return true;
}

namespace {

// A statistics request runs on the stack's own thread and walks the sources
// of each RTP session; the stop below empties those tables without the
// session's lock (GLib's "g_hash_table_foreach: assertion 'version ==
// hash_table->version'", or a read of a freed source). The stack runs its
// requests one after another, so the answer to one asked last means every
// earlier one is done. Bounded: a stack thread stuck elsewhere must not hold
// the close for good.
void finish_pending_stats(GstElement* webrtc) {
  struct Answered {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto answered = std::make_shared<Answered>();
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& a = **static_cast<std::shared_ptr<Answered>*>(data);
        {
          std::lock_guard lock(a.mu);
          a.done = true;
        }
        a.cv.notify_all();
      },
      new std::shared_ptr<Answered>(answered),
      [](gpointer data) { delete static_cast<std::shared_ptr<Answered>*>(data); });
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  std::unique_lock lock(answered->mu);
  if (!answered->cv.wait_for(lock, std::chrono::seconds(2), [&] { return answered->done; }))
    bridge_log(Severity::Warning, kPeerConnectionTag,
               "statistics still ran on the stack's thread at the stop");
}

}  // namespace

void PcCore::shutdown() {
  if (rate) rate->stop();
  if (webrtc) {
    for (auto id : handlers) g_signal_handler_disconnect(webrtc, id);
    handlers.clear();
  }
  // A stream thread waiting for room must return before the pipeline can stop.
  receive_gate->close();
  if (webrtc) {
    keep_sctp_sender_stopped(webrtc);  // a second stop adds a second probe: harmless
    unblock_sctp_sender(webrtc);
    stop_sctp_receiver(webrtc);
  }
  if (pipeline) {
    if (webrtc && GST_STATE(pipeline) >= GST_STATE_PAUSED) finish_pending_stats(webrtc);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    stop_elements_left_running(pipeline);
  }
  if (bus_source) {
    g_source_destroy(bus_source);
    g_source_unref(bus_source);
    bus_source = nullptr;
  }
}

std::shared_ptr<TransceiverState> PcCore::state_for(GstWebRTCRTPTransceiver* t) {
  assert_owner(*this);
  for (auto& s : transceivers)
    if (s->gst == t) return s;
  GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
  g_object_get(t, "kind", &kind, nullptr);
  auto state = std::make_shared<TransceiverState>(t, from_gst(kind));
  // A transceiver the remote side created starts out receive-only until a track is added.
  state->direction = RtpTransceiverDirection::RecvOnly;
  state->receiver_track = TrackCore::make_remote(state->kind);
  transceivers.push_back(state);
  return state;
}

std::vector<std::shared_ptr<TransceiverState>> PcCore::transceiver_list() {
  assert_owner(*this);
  GArray* array = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &array);
  std::vector<std::shared_ptr<TransceiverState>> out;
  if (!array) return out;
  for (guint i = 0; i < array->len; ++i)
    out.push_back(state_for(g_array_index(array, GstWebRTCRTPTransceiver*, i)));
  g_array_unref(array);
  return out;
}

std::shared_ptr<void> take_request_slot(PcCore& pc) {
  auto counter = pc.pending_requests;
  if (counter->fetch_add(1) >= kMaxPendingRequests) {
    counter->fetch_sub(1);
    if (!pc.pending_full_logged.exchange(true))
      bridge_log(Severity::Warning, kPeerConnectionTag,
                 "a connection has " + std::to_string(kMaxPendingRequests) +
                     " requests pending; more are refused");
    return nullptr;
  }
  return std::shared_ptr<void>(counter.get(), [counter](void*) { counter->fetch_sub(1); });
}

void PcCore::retire_cut_off_channels(GstElement* sctpdec, std::uint64_t begun) {
  assert_owner(*this);
  std::erase_if(unannounced_channels, [&](const auto& entry) {
    if (entry.second > begun || !retire_cut_off_channel(entry.first, webrtc, sctpdec)) return false;
    // The stack may still announce it: it is not taken then.
    g_object_set_data(G_OBJECT(entry.first), kRetiredChannel, GINT_TO_POINTER(1));
    gst_object_unref(entry.first);
    return true;
  });
}

namespace {

// The decoder keeps a source pad, with its own streaming thread, for each
// stream the remote sent on, until the remote resets that stream: a channel
// closed without that reset would keep them for good. Removing the pad stops
// its thread and waits for it; that thread may be waiting for room in the
// receive budget, which only this thread gives back, so the stream's waits end
// first.
void end_decoder_stream(ReceiveGate& gate, GstElement* sctpdec, gint id) {
  if (!sctpdec || id < 0 || id > 0xffff) return;
  GstPad* pad = gst_element_get_static_pad(sctpdec, ("src_" + std::to_string(id)).c_str());
  if (!pad) return;
  gst_object_unref(pad);
  const auto stream = static_cast<std::uint16_t>(id);
  gate.end(stream);
  g_signal_emit_by_name(sctpdec, "reset-stream", static_cast<guint>(id));
  gate.resume(stream);
}

}  // namespace

// The stack hands a closed channel's id out again while the reset of the
// id's outgoing stream may still wait behind others; the SCTP stack then takes
// the new channel's reset for that one, and the new channel waits closing for
// a reset the remote never sends, with its ends and the thread of its appsrc.
// A remote that stops answering leaves the channels it opened so too. Once one
// has waited longer than any answer takes, it is closed as the stack would
// have (the stack drops it from its table), and its ends go, with the
// decoder's pad of its incoming stream.
void PcCore::close_stuck_channels(std::chrono::steady_clock::time_point now) {
  assert_owner(*this);
  GstElement* sctpenc = nullptr;
  GstElement* sctpdec = nullptr;
  bool looked = false;
  std::vector<std::shared_ptr<ChannelCore>> all = channels;
  all.insert(all.end(), refused_channels.begin(), refused_channels.end());
  for (const auto& c : all) {
    if (c->released) continue;
    GstWebRTCDataChannelState state{};
    gint id = -1;
    g_object_get(c->channel, "ready-state", &state, "id", &id, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || id < 0) {
      c->closing_since.reset();
      continue;
    }
    if (!looked) {
      looked = true;
      for (auto& element : take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(webrtc)))) {
        GstElementFactory* f = gst_element_get_factory(element.get());
        const std::string_view name = f ? GST_OBJECT_NAME(f) : "";
        if (name == "sctpenc" && !sctpenc) sctpenc = element.release();
        if (name == "sctpdec" && !sctpdec) sctpdec = element.release();
      }
    }
    // Our side's stream still open: the close has not got as far as its reset.
    if (GstPad* pad =
            sctpenc ? gst_element_get_static_pad(sctpenc, ("sink_" + std::to_string(id)).c_str())
                    : nullptr) {
      gst_object_unref(pad);
      c->closing_since.reset();
      continue;
    }
    if (!c->closing_since) {
      c->closing_since = now;
      continue;
    }
    if (now - *c->closing_since < kStuckClosing) continue;
    bridge_log(Severity::Warning, kPeerConnectionTag,
               "data channel " + std::to_string(id) +
                   " waited in closing for a reset that does not come; it is closed");
    // Before the close, which lets the stack hand the id out again.
    end_decoder_stream(*receive_gate, sctpdec, id);
    gst_webrtc_data_channel_on_close(c->channel);
    c->release_stack_elements();
  }
  if (sctpenc) gst_object_unref(sctpenc);
  if (sctpdec) gst_object_unref(sctpdec);
}

void PcCore::prune_channels() {
  assert_owner(*this);
  std::erase_if(channels, [](const std::shared_ptr<ChannelCore>& c) { return c->released; });
  std::erase_if(refused_channels,
                [](const std::shared_ptr<ChannelCore>& c) { return c->released; });
}

bool PcCore::ice_agent_takes(const std::string& candidate) const {
  // The stack drops candidates its agent cannot read (the ssltcp kind, for
  // example) with only a log line; the same parse tells us beforehand.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return false;
  NiceAgent* agent = nullptr;
  gboolean tcp = FALSE;
  g_object_get(ice, "agent", &agent, "ice-tcp", &tcp, nullptr);
  bool takes = false;
  if (agent) {
    const std::string line = candidate.rfind("a=", 0) == 0 ? candidate : "a=" + candidate;
    if (NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent, 1, line.c_str())) {
      takes = tcp || parsed->transport == NICE_CANDIDATE_TRANSPORT_UDP;
      nice_candidate_free(parsed);
    }
    g_object_unref(agent);
  }
  gst_object_unref(ice);
  return takes;
}

SdpMessagePtr PcCore::description(const char* property) const {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  if (!desc) return nullptr;
  // The property already hands out a copy: its message is taken, not copied again.
  GstSDPMessage* sdp = desc->sdp;
  gst_sdp_message_new(&desc->sdp);
  gst_webrtc_session_description_free(desc);
  return SdpMessagePtr(sdp);
}

void HeldDescriptions::applied(const Ptr& applied, bool remote, GstWebRTCSignalingState state) {
  if (!applied || applied->type == GST_WEBRTC_SDP_TYPE_ROLLBACK) {
    pending_local = pending_remote = nullptr;
  } else {
    (remote ? pending_remote : pending_local) = applied;
  }
  if (state != GST_WEBRTC_SIGNALING_STATE_STABLE) return;
  if (pending_local) current_local = std::move(pending_local);
  if (pending_remote) current_remote = std::move(pending_remote);
  pending_local = pending_remote = nullptr;
}

DescriptionReads::DescriptionReads(PcCore& pc) : pc_(pc) {
  g_object_get(pc.webrtc, "signaling-state", &signaling_, nullptr);
  const auto& h = pc.held;
  reads_["local-description"] = Read{h.pending_local ? h.pending_local : h.current_local};
  reads_["remote-description"] = Read{h.pending_remote ? h.pending_remote : h.current_remote};
  reads_["current-local-description"] = Read{h.current_local};
  reads_["current-remote-description"] = Read{h.current_remote};
}

const DescriptionReads::Read& DescriptionReads::read(const char* property) {
  assert_owner(pc_);
  auto it = reads_.find(std::string_view(property));
  if (it != reads_.end()) return it->second;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(pc_.webrtc, property, &desc, nullptr);
  Read r;
  if (desc) r.description.reset(desc, gst_webrtc_session_description_free);
  return reads_.emplace(property, std::move(r)).first->second;
}

const GstSDPMessage* DescriptionReads::get(const char* property) {
  const auto& r = read(property);
  return r.description ? r.description->sdp : nullptr;
}

std::optional<GstWebRTCSDPType> DescriptionReads::type(const char* property) {
  const auto& r = read(property);
  if (!r.description) return std::nullopt;
  return r.description->type;
}

}  // namespace rtc_bridge::impl
