#include "bench/raw_pair.hpp"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace rtc_bridge::bench {

struct Peer {
  GstElement* pipe = nullptr;
  GstElement* wb = nullptr;
  GstWebRTCDataChannel* dc = nullptr;
  Peer* other = nullptr;
  struct RawPair::State* state = nullptr;
};

struct RawPair::State {
  Peer a, b;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  std::size_t received = 0;
};

namespace {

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

void on_candidate(GstElement*, guint mline, gchar* cand, Peer* p) {
  if (cand && *cand) g_signal_emit_by_name(p->other->wb, "add-ice-candidate", mline, cand);
}

GstWebRTCSessionDescription* copy_desc(GstWebRTCSessionDescription* d, GstWebRTCSDPType type) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_copy(d->sdp, &sdp);
  return gst_webrtc_session_description_new(type, sdp);
}

void on_answer(GstPromise* promise, gpointer data) {
  auto* b = static_cast<Peer*>(data);
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  g_signal_emit_by_name(b->wb, "set-local-description", answer, nullptr);
  auto* remote = copy_desc(answer, GST_WEBRTC_SDP_TYPE_ANSWER);
  g_signal_emit_by_name(b->other->wb, "set-remote-description", remote, nullptr);
  gst_webrtc_session_description_free(remote);
  gst_webrtc_session_description_free(answer);
}

void on_remote_offer_set(GstPromise*, gpointer data) {
  auto* b = static_cast<Peer*>(data);
  GstPromise* p = gst_promise_new_with_change_func(on_answer, b, nullptr);
  g_signal_emit_by_name(b->wb, "create-answer", nullptr, p);
  gst_promise_unref(p);
}

void on_offer(GstPromise* promise, gpointer data) {
  auto* a = static_cast<Peer*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  g_signal_emit_by_name(a->wb, "set-local-description", offer, nullptr);
  auto* remote = copy_desc(offer, GST_WEBRTC_SDP_TYPE_OFFER);
  GstPromise* p = gst_promise_new_with_change_func(on_remote_offer_set, a->other, nullptr);
  g_signal_emit_by_name(a->other->wb, "set-remote-description", remote, p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(remote);
  gst_webrtc_session_description_free(offer);
}

void on_open(GstWebRTCDataChannel*, Peer* p) {
  std::lock_guard lock(p->state->mu);
  ++p->state->open;
  p->state->cv.notify_all();
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, Peer* p) {
  std::lock_guard lock(p->state->mu);
  p->state->received += bytes ? g_bytes_get_size(bytes) : 0;
  p->state->cv.notify_all();
}

}  // namespace

RawPair::RawPair() : s_(std::make_unique<State>()) {
  gst_init(nullptr, nullptr);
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
    gst_element_set_state(p->pipe, GST_STATE_READY);
    GstStructure* o = gst_structure_new("o", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 0, nullptr);
    g_signal_emit_by_name(p->wb, "create-data-channel", "bench", o, &p->dc);
    gst_structure_free(o);
    g_signal_connect(p->dc, "on-open", G_CALLBACK(on_open), p);
    g_signal_connect(p->dc, "on-message-data", G_CALLBACK(on_data), p);
    gst_element_set_state(p->pipe, GST_STATE_PLAYING);
  }
}

RawPair::~RawPair() {
  for (Peer* p : {&s_->a, &s_->b}) {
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
  return s_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_->open >= 2; });
}

bool RawPair::transfer(std::size_t total, std::size_t chunk) {
  {
    std::lock_guard lock(s_->mu);
    s_->received = 0;
  }
  std::vector<std::uint8_t> data(chunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    GBytes* bytes = g_bytes_new(data.data(), std::min(chunk, total - sent));
    gst_webrtc_data_channel_send_data_full(s_->a.dc, bytes, nullptr);
    g_bytes_unref(bytes);
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s_->received >= total; });
}

}  // namespace rtc_bridge::bench
