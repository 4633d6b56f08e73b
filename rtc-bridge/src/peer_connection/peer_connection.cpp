#include "rtc_bridge/peer_connection.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>
#include <type_traits>

#include "data_channel/channel_core.hpp"
#include "enum_table.hpp"
#include "factory_core.hpp"
#include "peer_connection/ice_config.hpp"
#include "peer_connection/negotiated.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/session_description.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace {

using impl::kPeerConnectionTag;

using impl::PcCore;

// A request handed to the stack: owns the backend's context until it reports.
// The promise's change function moves the request out and finishes it on the
// signaling thread; a promise that never answers drops the request there too,
// which gives the context back on the thread the backend expects.
template <class Request>
struct PromiseHolder {
  std::unique_ptr<Request> request;
};

template <class Request>
void drop_on_signaling(std::unique_ptr<Request> request);

template <class Request, class Convert>
GstPromise* make_promise(std::unique_ptr<Request> request) {
  auto* holder = new PromiseHolder<Request>{std::move(request)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* h = static_cast<PromiseHolder<Request>*>(data);
        std::unique_ptr<Request> req = std::move(h->request);
        if (!req) return;
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          drop_on_signaling(std::move(req));  // dropped: no report
          return;
        }
        if constexpr (std::is_invocable_v<Convert, std::unique_ptr<Request>, GstPromise*>)
          Convert{}(std::move(req), promise);
        else
          Convert{}(std::move(req), gst_promise_get_reply(promise));
      },
      holder,
      [](gpointer data) {
        auto* h = static_cast<PromiseHolder<Request>*>(data);
        if (h->request) drop_on_signaling(std::move(h->request));
        delete h;
      });
}

struct SdpRequest {
  std::weak_ptr<PcCore> pc;
  impl::LoopThread* signaling;
  std::unique_ptr<PeerContext> context;
  CreateSdpSuccess on_success;
  CreateSdpFailure on_failure;
  bool offer;
  std::shared_ptr<void> slot;  // one of the connection's pending requests
};

std::optional<RtcError> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  RtcError out = impl::rtc_error_from(error);
  if (error) g_error_free(error);
  return out;
}

// Finishes `request` on the signaling thread with `fn(request)`; when the
// thread is gone the request is destroyed, which drops its context.
template <class Request, class F>
void finish(std::unique_ptr<Request> request, F fn) {
  auto* loop = request->signaling;
  auto shared = std::make_shared<std::unique_ptr<Request>>(std::move(request));
  loop->post([shared, fn = std::move(fn)]() mutable { fn(std::move(*shared)); });
}

template <class Request>
void drop_on_signaling(std::unique_ptr<Request> request) {
  finish(std::move(request), [](std::unique_ptr<Request>) {});
}

struct ConvertSdp {
  void operator()(std::unique_ptr<SdpRequest> req, const GstStructure* reply) const {
    if (auto error = reply_error(reply)) {
      finish(std::move(req), [e = *error](std::unique_ptr<SdpRequest> r) {
        r->on_failure(std::move(r->context), e);
      });
      return;
    }
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply)
      gst_structure_get(reply, req->offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                        &desc, nullptr);
    if (!desc) {
      finish(std::move(req), [](std::unique_ptr<SdpRequest> r) {
        r->on_failure(std::move(r->context),
                      RtcError::make(RtcErrorType::InternalError, "no description was created"));
      });
      return;
    }
    impl::GCharPtr text(gst_sdp_message_as_text(desc->sdp));
    std::string sdp = text ? text.get() : "";
    gst_webrtc_session_description_free(desc);
    if (req->offer) sdp = impl::renumber_data_mid(sdp);
    // The stream ids come from the transceivers, read on the connection's thread.
    finish(std::move(req), [sdp = std::move(sdp)](std::unique_ptr<SdpRequest> r) mutable {
      if (auto pc = r->pc.lock()) sdp = impl::write_stream_ids(*pc, sdp);
      auto d = SessionDescription::from_stack(r->offer ? SdpType::Offer : SdpType::Answer,
                                              std::move(sdp));
      r->on_success(std::move(r->context), std::move(d));
    });
  }
};

struct SetRequest {
  std::weak_ptr<PcCore> pc;
  impl::LoopThread* signaling;
  std::unique_ptr<PeerContext> context;
  SdpCompletion on_complete;
  bool remote;
  std::shared_ptr<void> slot;
  std::shared_ptr<void> turn;  // a description's turn on its connection
  // What was applied, and the stack's descriptions as it left them.
  std::shared_ptr<GstWebRTCSessionDescription> applied;
  std::unique_ptr<impl::DescriptionReads> reads;
};

// A connection applies one description at a time: what follows waits on the
// connection and not on the thread all connections share, so a remote that
// floods descriptions delays others by at most the work of one. The turn ends
// when its request goes, reported or dropped; the next then queues behind
// whatever others asked meanwhile.
std::shared_ptr<void> description_turn(const std::shared_ptr<PcCore>& core) {
  std::weak_ptr<PcCore> weak = core;
  return std::shared_ptr<void>(core.get(), [weak](void*) {
    auto pc = weak.lock();
    if (!pc) return;
    pc->signaling->post([weak] {
      auto p = weak.lock();
      if (!p) return;
      if (p->waiting_descriptions.empty()) {
        p->applying_description = false;
        return;
      }
      auto next = std::move(p->waiting_descriptions.front());
      p->waiting_descriptions.pop_front();
      next();
    });
  });
}

// What follows an applied description, one step per task on the connection's
// thread, so that other connections' work runs between the steps; the
// description's turn holds the connection's next description back meanwhile.
void after_description(std::unique_ptr<SetRequest> r, RtcError result, int step) {
  auto pc = r->pc.lock();
  if (result.ok() && pc && !pc->closed.load() && step < 4) {
    if (!r->reads) {
      GstWebRTCSignalingState state{};
      g_object_get(pc->webrtc, "signaling-state", &state, nullptr);
      pc->held.applied(r->applied, r->remote, state);
      r->reads = std::make_unique<impl::DescriptionReads>(*pc);
    }
    auto& reads = *r->reads;
    switch (step) {
      case 0:
        if (r->remote) {
          impl::note_remote_sections(*pc, reads);
          impl::adopt_remote_media(*pc, reads);
        }
        break;
      case 1:
        impl::note_local_payloads(*pc, reads);
        impl::map_remote_media(*pc, reads);
        break;
      // Remote tracks are reported before the completion, as the stack would.
      case 2:
        if (r->remote) impl::report_remote_tracks(pc, reads);
        break;
      // A completed negotiation fixes the codecs the send branches use.
      case 3:
        for (auto& state : pc->transceiver_list()) impl::apply_sender(*pc, *state);
        break;
    }
    finish(std::move(r), [result, step](std::unique_ptr<SetRequest> q) {
      after_description(std::move(q), result, step + 1);
    });
    return;
  }
  r->on_complete(std::move(r->context), result);
}

struct ConvertSet {
  void operator()(std::unique_ptr<SetRequest> req, const GstStructure* reply) const {
    const RtcError result = reply_error(reply).value_or(RtcError::success());
    finish(std::move(req),
           [result](std::unique_ptr<SetRequest> r) { after_description(std::move(r), result, 0); });
  }
};

struct StatsRequest {
  std::weak_ptr<PcCore> pc;
  impl::LoopThread* signaling;
  std::unique_ptr<PeerContext> context;
  StatsDelivery on_stats;
  std::shared_ptr<void> slot;
};

struct ConvertStats {
  void operator()(std::unique_ptr<StatsRequest> req, GstPromise* promise) const {
    // Converted on the connection's own thread, where its branches change.
    // The reply lives as long as the promise and no longer changes: the
    // promise goes there, not a copy of every entry (sampled 25 times a
    // second while the call's audio is read).
    const GstStructure* reply = gst_promise_get_reply(promise);
    std::shared_ptr<GstPromise> held(
        reply && !reply_error(reply) ? gst_promise_ref(promise) : nullptr, [](GstPromise* p) {
          if (p) gst_promise_unref(p);
        });
    finish(std::move(req), [held](std::unique_ptr<StatsRequest> r) {
      auto pc = r->pc.lock();
      std::string json =
          pc && held ? impl::stats_to_json(gst_promise_get_reply(held.get()), *pc) : "[]";
      r->on_stats(std::move(r->context), std::move(json));
    });
  }
};

std::vector<std::shared_ptr<impl::ChannelCore>> live_channels(PcCore& pc) {
  return pc.channels;
}

GstWebRTCSessionDescription* to_stack(const SessionDescription& description) {
  GstSDPMessage* sdp = nullptr;
  // A rollback has no text; the stack's parser refuses empty text.
  if (description.type() == SdpType::Rollback)
    gst_sdp_message_new(&sdp);
  else
    gst_sdp_message_new_from_text(description.stringify().c_str(), &sdp);
  return gst_webrtc_session_description_new(impl::to_gst(description.type()), sdp);
}

// What a request answers when its connection has too many pending already.
RtcError too_many_requests() {
  return RtcError::make(RtcErrorType::ResourceExhausted,
                        "too many requests are pending on the connection");
}
void refuse(std::unique_ptr<SdpRequest> req) {
  finish(std::move(req), [](std::unique_ptr<SdpRequest> r) {
    r->on_failure(std::move(r->context), too_many_requests());
  });
}
void refuse(std::unique_ptr<SetRequest> req) {
  finish(std::move(req), [](std::unique_ptr<SetRequest> r) {
    r->on_complete(std::move(r->context), too_many_requests());
  });
}
void refuse(std::unique_ptr<StatsRequest> req) {
  finish(std::move(req),
         [](std::unique_ptr<StatsRequest> r) { r->on_stats(std::move(r->context), "[]"); });
}

// Runs `fn(core, request)` on the connection's thread, behind what other
// threads asked before; a request dropped unrun is destroyed with its context.
// A connection has at most kMaxPendingRequests requests until they report:
// the connections of a process share one thread, and a remote that floods one
// of them must not queue work there without end.
template <class Request, class F>
void request_on_owner(const std::shared_ptr<PcCore>& core, std::unique_ptr<Request> req, F fn) {
  auto slot = impl::take_request_slot(*core);
  if (!slot) return refuse(std::move(req));
  req->slot = std::move(slot);
  auto holder = std::make_shared<std::unique_ptr<Request>>(std::move(req));
  impl::post_to_owner(
      *core, [core, holder, fn = std::move(fn)]() mutable { fn(*core, std::move(*holder)); });
}

// How long a close waits for the remote side to take its channels' close.
constexpr std::chrono::milliseconds kChannelCloseWait{1000};

// The connection's thread: releases the media and the pipeline; the channels
// of a connection that was still open report Closed.
void tear_down(PcCore& core, bool was_open,
               const std::vector<std::shared_ptr<impl::ChannelCore>>& channels) {
  impl::assert_owner(core);
  // The pipeline stops first: a send branch's thread may wait inside the
  // transport for DTLS keys that never come, and only the stop releases it.
  core.shutdown();
  impl::detach_all_media(core);
  if (was_open)
    for (auto& c : channels) c->force_closed();
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                               std::shared_ptr<impl::FactoryCore> factory,
                               std::unique_ptr<PeerConnectionObserver> observer)
    : runtime_(std::move(runtime)), factory_(std::move(factory)) {
  impl::bridge_log(Severity::Verbose, kPeerConnectionTag, "PeerConnection::PeerConnection()");
  core_ = std::make_shared<PcCore>(runtime_, factory_, std::move(observer));
}

PeerConnection::~PeerConnection() {
  impl::bridge_log(Severity::Verbose, kPeerConnectionTag, "PeerConnection::~PeerConnection()");
  // Closed first, so senders and transceivers that outlive this object build nothing new.
  const bool was_open = !core_->closed.exchange(true);
  auto core = std::move(core_);
  // A sender held back for room goes on at once, even while an observer keeps
  // the connection's thread busy; the rest happens there.
  core->receive_gate->close();
  if (core->signaling->on_thread()) {
    tear_down(*core, was_open, live_channels(*core));
    // The observer goes after every queued event; released from inside one of
    // its own callbacks, it goes right after that callback.
    core->signaling->post([core] { core->observer.reset(); });
    return;
  }
  const auto done = impl::run_on_owner<bool>(*core, [core, was_open] {
    tear_down(*core, was_open, live_channels(*core));
    core->observer.reset();
    return true;
  });
  // The task stays queued and still runs; only the wait ended.
  if (!done)
    impl::bridge_log(Severity::Error, kPeerConnectionTag,
                     "the connection's thread did not answer in time");
}

void PeerConnection::create_offer(const RtcOfferAnswerOptions& options,
                                  std::unique_ptr<PeerContext> context, CreateSdpSuccess on_success,
                                  CreateSdpFailure on_failure) {
  auto req = std::make_unique<SdpRequest>(
      SdpRequest{core_, core_->signaling, std::move(context), on_success, on_failure, true, {}});
  request_on_owner(
      core_, std::move(req),
      [ice_restart = options.ice_restart](PcCore& core, std::unique_ptr<SdpRequest> r) {
        if (core.closed.load()) {
          finish(std::move(r), [](std::unique_ptr<SdpRequest> q) {
            q->on_failure(std::move(q->context), impl::closed_error());
          });
          return;
        }
        if (ice_restart)
          impl::bridge_log(
              Severity::Warning, kPeerConnectionTag,
              "ICE restart is not supported by the stack; the connection must be rebuilt instead");
        impl::assign_offer_mids(core);
        // The stack takes its own reference of the promise.
        GstPromise* promise = make_promise<SdpRequest, ConvertSdp>(std::move(r));
        g_signal_emit_by_name(core.webrtc, "create-offer", nullptr, promise);
        gst_promise_unref(promise);
      });
}

void PeerConnection::create_answer(const RtcOfferAnswerOptions&,
                                   std::unique_ptr<PeerContext> context,
                                   CreateSdpSuccess on_success, CreateSdpFailure on_failure) {
  auto req = std::make_unique<SdpRequest>(
      SdpRequest{core_, core_->signaling, std::move(context), on_success, on_failure, false, {}});
  request_on_owner(core_, std::move(req), [](PcCore& core, std::unique_ptr<SdpRequest> r) {
    if (core.closed.load()) {
      finish(std::move(r), [](std::unique_ptr<SdpRequest> q) {
        q->on_failure(std::move(q->context), impl::closed_error());
      });
      return;
    }
    GstPromise* promise = make_promise<SdpRequest, ConvertSdp>(std::move(r));
    g_signal_emit_by_name(core.webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
  });
}

namespace {

// Applies a description: the stack gets a copy, the caller's is released either way.
void apply_description(const std::shared_ptr<PcCore>& core,
                       std::unique_ptr<SessionDescription> description,
                       std::unique_ptr<PeerContext> context, SdpCompletion on_complete,
                       bool remote) {
  auto req = std::make_unique<SetRequest>(
      SetRequest{core, core->signaling, std::move(context), on_complete, remote, {}, {}, {}, {}});
  if (!description) {
    const RtcError e = RtcError::make(RtcErrorType::InvalidParameter, "description is null");
    finish(std::move(req),
           [e](std::unique_ptr<SetRequest> r) { r->on_complete(std::move(r->context), e); });
    return;
  }
  // Converted here: the caller's description is released when this call returns.
  auto desc = std::shared_ptr<GstWebRTCSessionDescription>(to_stack(*description),
                                                           gst_webrtc_session_description_free);
  description.reset();
  request_on_owner(core, std::move(req), [desc, remote](PcCore& pc, std::unique_ptr<SetRequest> r) {
    auto holder = std::make_shared<std::unique_ptr<SetRequest>>(std::move(r));
    auto start = [desc, remote, holder] {
      std::unique_ptr<SetRequest> q = std::move(*holder);
      q->applied = desc;
      auto owner = q->pc.lock();
      if (owner) q->turn = description_turn(owner);
      if (!owner || owner->closed.load()) {
        finish(std::move(q), [](std::unique_ptr<SetRequest> s) {
          s->on_complete(std::move(s->context), impl::closed_error());
        });
        return;
      }
      // The stack takes its own reference of the promise.
      GstPromise* promise = make_promise<SetRequest, ConvertSet>(std::move(q));
      g_signal_emit_by_name(owner->webrtc,
                            remote ? "set-remote-description" : "set-local-description", desc.get(),
                            promise);
      gst_promise_unref(promise);
    };
    if (pc.applying_description) {
      pc.waiting_descriptions.push_back(std::move(start));
      return;
    }
    pc.applying_description = true;
    start();
  });
}

}  // namespace

void PeerConnection::set_local_description(std::unique_ptr<SessionDescription> description,
                                           std::unique_ptr<PeerContext> context,
                                           SdpCompletion on_complete) {
  apply_description(core_, std::move(description), std::move(context), on_complete, false);
}

void PeerConnection::set_remote_description(std::unique_ptr<SessionDescription> description,
                                            std::unique_ptr<PeerContext> context,
                                            SdpCompletion on_complete) {
  apply_description(core_, std::move(description), std::move(context), on_complete, true);
}

namespace {

// The connection's thread: matches the candidate to a media section and hands it to the stack.
void add_candidate_on_owner(PcCore& core, const IceCandidate& candidate,
                            std::unique_ptr<SetRequest> req) {
  auto complete = [&req](RtcError e) {
    finish(std::move(req), [e = std::move(e)](std::unique_ptr<SetRequest> r) {
      r->on_complete(std::move(r->context), e);
    });
  };
  if (core.closed.load()) return complete(impl::closed_error());
  auto remote = core.description("remote-description");
  if (!remote)
    return complete(RtcError::make(RtcErrorType::InvalidState, "The remote description was null"));
  const guint count = gst_sdp_message_medias_len(remote.get());
  std::optional<guint> mline;
  const std::string mid = candidate.sdp_mid();
  if (!mid.empty()) {
    for (guint i = 0; i < count; ++i) {
      const gchar* v =
          gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote.get(), i), "mid");
      if (v && mid == v) mline = i;
    }
  } else if (candidate.sdp_mline_index() >= 0 &&
             static_cast<guint>(candidate.sdp_mline_index()) < count) {
    mline = static_cast<guint>(candidate.sdp_mline_index());
  }
  if (!mline)
    return complete(RtcError::make(RtcErrorType::InvalidParameter,
                                   "Error processing ICE candidate: no matching media section"));
  if (!core.ice_agent_takes(candidate.candidate()))
    return complete(RtcError::make(RtcErrorType::InvalidParameter,
                                   "Error processing ICE candidate: the ICE agent cannot use it"));
  g_signal_emit_by_name(core.webrtc, "add-ice-candidate", *mline, candidate.candidate().c_str());
  complete(RtcError::success());
}

}  // namespace

void PeerConnection::add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate,
                                       std::unique_ptr<PeerContext> context,
                                       AddCandidateCompletion on_complete) {
  auto req = std::make_unique<SetRequest>(
      SetRequest{core_, core_->signaling, std::move(context), on_complete, false, {}, {}, {}, {}});
  auto complete = [&req](RtcError e) {
    finish(std::move(req), [e = std::move(e)](std::unique_ptr<SetRequest> r) {
      r->on_complete(std::move(r->context), e);
    });
  };
  if (core_->closed.load()) return complete(impl::closed_error());
  // Taken here, so the candidate is empty when this call returns.
  if (!candidate || !candidate->take())
    return complete(
        RtcError::make(RtcErrorType::InvalidParameter, "The candidate was already used."));
  request_on_owner(core_, std::move(req), [candidate](PcCore& core, std::unique_ptr<SetRequest> r) {
    add_candidate_on_owner(core, *candidate, std::move(r));
  });
}

void PeerConnection::get_stats(std::unique_ptr<PeerContext> context, StatsDelivery on_stats) {
  auto req = std::make_unique<StatsRequest>(
      StatsRequest{core_, core_->signaling, std::move(context), on_stats, {}});
  request_on_owner(core_, std::move(req), [](PcCore& core, std::unique_ptr<StatsRequest> r) {
    if (core.closed.load()) {
      // A closed connection has nothing to measure.
      finish(std::move(r),
             [](std::unique_ptr<StatsRequest> q) { q->on_stats(std::move(q->context), "[]"); });
      return;
    }
    // The stack takes its own reference of the promise.
    GstPromise* promise = make_promise<StatsRequest, ConvertStats>(std::move(r));
    g_signal_emit_by_name(core.webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  });
}

void PeerConnection::restart_ice() {
  impl::bridge_log(
      Severity::Warning, kPeerConnectionTag,
      "ICE restart is not supported by the stack; the connection must be rebuilt instead");
}

void PeerConnection::close() {
  // As in the destructor: a held sender goes on at once.
  core_->receive_gate->close();
  // Only a connected transport can carry the close: a failed one would only
  // spend the wait.
  if (!core_->signaling->on_thread() && peer_connection_state() == PeerConnectionState::Connected) {
    // The channels' close goes out before the transport stops, so the remote
    // side sees them closed rather than a link that merely falls silent.
    const auto opened =
        impl::run_on_owner<std::vector<std::shared_ptr<impl::ChannelCore>>>(*core_, [core = core_] {
          std::vector<std::shared_ptr<impl::ChannelCore>> open;
          if (core->closed.load()) return open;
          for (auto& c : live_channels(*core))
            if (c->current_state() != DataChannelState::Closed) {
              gst_webrtc_data_channel_close(c->channel);
              open.push_back(c);
            }
          return open;
        });
    if (opened) {
      const auto until = std::chrono::steady_clock::now() + kChannelCloseWait;
      auto all_closed = [&] {
        return std::all_of(opened->begin(), opened->end(), [](const auto& c) {
          return c->current_state() == DataChannelState::Closed;
        });
      };
      while (!all_closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const auto done = impl::run_on_owner<bool>(*core_, [core = core_] {
    if (core->closed.exchange(true)) return true;
    const auto channels = live_channels(*core);
    for (auto& c : channels) gst_webrtc_data_channel_close(c->channel);
    tear_down(*core, true, channels);
    // The states the stack would report on closing, in its order.
    impl::post_to_observer(core, [](PeerConnectionObserver& o, const std::shared_ptr<PcCore>&) {
      o.on_signaling_change(SignalingState::Closed);
      o.on_ice_connection_change(IceConnectionState::Closed);
      o.on_standardized_ice_connection_change(IceConnectionState::Closed);
      o.on_connection_change(PeerConnectionState::Closed);
    });
    return true;
  });
  if (!done)
    impl::bridge_log(Severity::Error, kPeerConnectionTag,
                     "the connection's thread did not answer in time");
}

}  // namespace rtc_bridge
