#pragma once
// The state behind a DataChannel: the stack's channel, its signal handlers and
// the backend's observer. The handlers run on GStreamer's threads and only
// hand events to the signaling thread; the observer is touched only there.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "data_channel/receive_gate.hpp"
#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/observers.hpp"

namespace rtc_bridge::impl {

class LoopThread;

// The connection's thread: a channel the remote began to open and reset before
// the stack announced it, which the stack then keeps for good (never open,
// never closed, with its elements and a thread). Resets our side of its stream
// too (the remote's close completes), closes it and releases what the stack
// kept; false when its stream still carries anything. One closed before it
// was announced only has its elements released.
bool retire_cut_off_channel(GstWebRTCDataChannel* channel, GstElement* webrtc, GstElement* sctpdec);

struct ChannelCore {
  // `webrtc`: the stack's connection element the channel lives in (a reference is kept).
  ChannelCore(GstWebRTCDataChannel* channel, LoopThread* signaling,
              std::shared_ptr<ReceiveGate> gate, GstElement* webrtc);
  ~ChannelCore();

  // Connects the handlers; `self` must be the shared owner of this core.
  void attach(const std::shared_ptr<ChannelCore>& self);
  // Disconnects every handler; no event is posted afterwards.
  void detach();

  DataChannelState current_state() const;
  // Marks the channel closed (its peer connection closed) and reports it.
  void force_closed();
  // The connection's thread, once the channel closed: the stack keeps a closed
  // channel's appsrc (with a streaming thread of its own) and appsink inside
  // the connection element for as long as the connection lives; they go here.
  void release_stack_elements();

  GstWebRTCDataChannel* channel = nullptr;  // one reference
  GstElement* webrtc = nullptr;             // one reference
  LoopThread* signaling = nullptr;
  std::shared_ptr<ReceiveGate> gate;  // the connection's receive budget
  std::weak_ptr<ChannelCore> self_weak;
  std::vector<gulong> handlers;
  std::mutex handlers_mu;
  std::atomic<bool> closed_by_pc{false};
  bool remote_opened = false;  // set before it is shared
  // Bytes handed to send so far, and of those the bytes reported as sent.
  std::mutex sent_mu;
  std::uint64_t queued_total = 0;
  std::uint64_t handed = 0;         // highest queued-minus-buffered seen
  std::uint64_t reported_sent = 0;  // of that, what the observer was told
  bool report_posted = false;       // one report waits on the signaling thread

  // Signaling thread only.
  bool released = false;
  // Since when the stack holds it closing with our side's stream reset.
  std::optional<std::chrono::steady_clock::time_point> closing_since;
  bool abandoned = false;  // the application let go of it: messages are dropped
  std::unique_ptr<DataChannelObserver> observer;
  bool ever_observed = false;
  DataChannelState last_reported = DataChannelState::Connecting;
  // What one received message holds of the budget, given back when the last
  // copy of the message is gone: delivered, dropped or never run.
  struct Held {
    std::shared_ptr<ReceiveGate> gate;
    std::uint64_t size = 0;
    ~Held() {
      if (gate) gate->release(size);
    }
  };
  struct Message {
    std::shared_ptr<GBytes> bytes;  // binary messages keep the stack's buffer
    std::string text;
    bool binary;
    std::shared_ptr<Held> held;
  };
  std::deque<Message> queued;  // received before the first observer
};

}  // namespace rtc_bridge::impl
