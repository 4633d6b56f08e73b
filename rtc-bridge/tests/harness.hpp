#pragma once
// Two real peer connections in one process, connected on loopback: observers
// that record what they see (and on which thread), completions that can be
// waited for, and trickled candidates forwarded between the two.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_bridge/data_channel.hpp"
#include "rtc_bridge/factory.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/rtp.hpp"
#include "rtc_bridge/session_description.hpp"

namespace rtc_bridge::test {

using namespace std::chrono_literals;

inline std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Waits on a predicate over guarded state.
class Monitor {
 public:
  template <class F>
  void update(F fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Outcome {
  bool success = false;
  RtcError error;
  std::unique_ptr<SessionDescription> description;
  std::string json;
  std::string thread;
};

// A request context that hands its outcome to a future and counts its drop.
struct Waiter : PeerContext {
  explicit Waiter(std::shared_ptr<std::atomic<int>> drops = nullptr) : drops(std::move(drops)) {}
  ~Waiter() override {
    if (drops) drops->fetch_add(1);
  }
  std::promise<Outcome> promise;
  std::shared_ptr<std::atomic<int>> drops;

  static void on_sdp(std::unique_ptr<PeerContext> c, std::unique_ptr<SessionDescription> d) {
    Outcome o;
    o.success = true;
    o.description = std::move(d);
    o.thread = current_thread_name();
    static_cast<Waiter*>(c.get())->promise.set_value(std::move(o));
  }
  static void on_error(std::unique_ptr<PeerContext> c, RtcError e) {
    Outcome o;
    o.success = e.ok();
    o.error = std::move(e);
    o.thread = current_thread_name();
    static_cast<Waiter*>(c.get())->promise.set_value(std::move(o));
  }
  static void on_stats(std::unique_ptr<PeerContext> c, std::string json) {
    Outcome o;
    o.success = true;
    o.json = std::move(json);
    o.thread = current_thread_name();
    static_cast<Waiter*>(c.get())->promise.set_value(std::move(o));
  }
};

// Starts a request with a fresh Waiter and waits for its outcome.
template <class Start>
Outcome await(Start start, std::chrono::milliseconds timeout = 15s) {
  auto waiter = std::make_unique<Waiter>();
  auto future = waiter->promise.get_future();
  start(std::move(waiter));
  if (future.wait_for(timeout) != std::future_status::ready) {
    Outcome o;
    o.error = RtcError::make(RtcErrorType::InternalError, "timed out");
    return o;
  }
  return future.get();
}

Outcome create_offer(PeerConnection& pc, RtcOfferAnswerOptions options = {});
Outcome create_answer(PeerConnection& pc);
Outcome set_local(PeerConnection& pc, std::unique_ptr<SessionDescription> d);
Outcome set_remote(PeerConnection& pc, std::unique_ptr<SessionDescription> d);
Outcome add_candidate(PeerConnection& pc, std::shared_ptr<IceCandidate> c);
Outcome get_stats(PeerConnection& pc);

// The process's threads; with `name`, only those of that name.
int thread_count(std::string_view name = {});

// What one peer connection's observer saw.
struct PeerEvents {
  Monitor monitor;
  std::vector<SignalingState> signaling;
  std::vector<IceConnectionState> ice;
  std::vector<PeerConnectionState> connection;
  std::vector<IceGatheringState> gathering;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  std::vector<std::shared_ptr<RtpTransceiver>> tracks;
  std::vector<std::string> track_streams;
  int negotiation_needed = 0;
  int candidates = 0;
  int off_thread_calls = 0;  // calls not on the signaling thread
  bool dropped = false;
  std::function<void(std::shared_ptr<IceCandidate>)> on_candidate;
};

// Runs `fn` under the events' monitor, counting a call that came on another
// thread than the stack's signaling thread.
template <class Events, class F>
void record_event(Events& e, F& fn) {
  const bool on_signaling = current_thread_name() == "signaling_thrd";
  e.monitor.update([&] {
    if (!on_signaling) ++e.off_thread_calls;
    fn();
  });
}

class RecordingObserver : public PeerConnectionObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<PeerEvents> events) : e_(std::move(events)) {}
  ~RecordingObserver() override {
    e_->monitor.update([&] { e_->dropped = true; });
  }
  void on_signaling_change(SignalingState s) override { record([&] { e_->signaling.push_back(s); }); }
  void on_data_channel(std::shared_ptr<DataChannel> c) override {
    record([&] { e_->remote_channels.push_back(c); });
  }
  void on_negotiation_needed_event(std::uint32_t) override { record([&] { ++e_->negotiation_needed; }); }
  void on_standardized_ice_connection_change(IceConnectionState s) override {
    record([&] { e_->ice.push_back(s); });
  }
  void on_connection_change(PeerConnectionState s) override { record([&] { e_->connection.push_back(s); }); }
  void on_ice_gathering_change(IceGatheringState s) override { record([&] { e_->gathering.push_back(s); }); }
  void on_ice_candidate(std::shared_ptr<IceCandidate> c) override {
    record([&] { ++e_->candidates; });
    if (e_->on_candidate) e_->on_candidate(c);
  }
  void on_add_track(std::unique_ptr<RtpReceiver> receiver, std::vector<std::shared_ptr<MediaStream>> streams) override {
    record([&] {
      for (auto& s : streams) e_->track_streams.push_back(s->id());
    });
    (void)receiver;
  }
  void on_track(std::shared_ptr<RtpTransceiver> t) override { record([&] { e_->tracks.push_back(t); }); }

 private:
  template <class F>
  void record(F fn) {
    record_event(*e_, fn);
  }
  std::shared_ptr<PeerEvents> e_;
};

// What one data channel's observer saw.
struct ChannelEvents {
  Monitor monitor;
  std::vector<DataChannelState> states;
  std::vector<std::pair<std::string, bool>> messages;  // bytes, binary
  std::uint64_t sent_reported = 0;
  int off_thread_calls = 0;
  int drops = 0;
};

class RecordingChannelObserver : public DataChannelObserver {
 public:
  explicit RecordingChannelObserver(std::shared_ptr<ChannelEvents> events) : e_(std::move(events)) {}
  ~RecordingChannelObserver() override {
    e_->monitor.update([&] { ++e_->drops; });
  }
  void on_state_change(DataChannelState s) override { record([&] { e_->states.push_back(s); }); }
  void on_message(const DataBufferView& m) override {
    std::string bytes(m.data ? reinterpret_cast<const char*>(m.data) : "", m.size);
    record([&] { e_->messages.emplace_back(std::move(bytes), m.binary); });
  }
  void on_buffered_amount_change(std::uint64_t sent) override { record([&] { e_->sent_reported += sent; }); }

 private:
  template <class F>
  void record(F fn) {
    record_event(*e_, fn);
  }
  std::shared_ptr<ChannelEvents> e_;
};

// Changes to one negotiation, as a peer of another implementation or a broken
// path would make them. Texts are edited before either side sees them.
struct NegotiationEdits {
  std::function<std::string(std::string)> offer;
  std::function<void()> before_answer;  // b has the offer, has not answered
  std::function<std::string(std::string)> answer;
  std::function<std::string(std::string)> answer_to_a;  // only the copy a receives
  bool trickle = true;  // forward candidates at all
};

// Two peer connections of one loopback factory, candidates forwarded both ways
// once the receiving side has its remote description.
class LoopbackPair {
 public:
  explicit LoopbackPair(RtcConfiguration config = {});
  // Each side in a factory of its own, gathering on its own addresses.
  LoopbackPair(RtcConfiguration config, std::vector<std::string> a_addresses,
               std::vector<std::string> b_addresses);
  ~LoopbackPair();

  using Edits = NegotiationEdits;
  // Offer from a, answer from b; true when all four steps succeeded.
  bool negotiate(const Edits& edits);
  bool negotiate() { return negotiate(Edits{}); }
  // The texts of the last negotiation, as b and a received them.
  std::string last_offer, last_answer;
  std::string last_error;  // the step of the last negotiation that failed
  bool wait_connected(std::chrono::milliseconds timeout = 20s);

  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<PeerConnectionFactory> b_factory;
  std::shared_ptr<PeerEvents> a_events = std::make_shared<PeerEvents>();
  std::shared_ptr<PeerEvents> b_events = std::make_shared<PeerEvents>();
  std::shared_ptr<PeerConnection> a;
  std::shared_ptr<PeerConnection> b;

 private:
  void connect(const RtcConfiguration& config);
  struct Relay;
  std::shared_ptr<Relay> a_to_b_;
  std::shared_ptr<Relay> b_to_a_;
};

}  // namespace rtc_bridge::test
