#pragma once
// The parts of a link that the session's handle and the worker share, and the
// event queue of one peer connection. Each lock guards bookkeeping only.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "qev/rtc/events.hpp"
#include "qev/session/link_context.hpp"
#include "qev/session/peer_link.hpp"

namespace qev::session::impl {

// Wakes the worker from any thread; wake-ups coalesce.
class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() { static_cast<void>(channel_.try_send(boost::system::error_code{})); }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The events of one peer connection, fed by its sink on the stack's threads.
struct EventQueue {
  explicit EventQueue(std::shared_ptr<Waker> w) : waker(std::move(w)) {}
  std::mutex mu;
  std::deque<rtc::RtcPeerEvent> events;
  bool closed = false;  // the sink is gone
  std::shared_ptr<Waker> waker;
  // Bytes of channel messages waiting here.
  std::atomic<std::uint64_t> queued_bytes{0};
};

// The connection's event sink: bounds what waits, marks the control path
// closed and begins audio-epoch changes, all without blocking.
rtc::RtcEventSink make_event_sink(std::shared_ptr<EventQueue> queue, std::shared_ptr<EpochSignal> epoch,
                                  std::shared_ptr<LinkCounters> counters,
                                  std::shared_ptr<std::atomic<bool>> control_closed);

struct LinkShared {
  explicit LinkShared(boost::asio::any_io_executor executor) : waker(std::make_shared<Waker>(std::move(executor))) {}

  std::shared_ptr<Waker> waker;

  std::mutex commands_mu;
  std::deque<PeerCommand> commands;
  bool sender_gone = false;    // the handle is gone: queued commands still run
  bool receiver_gone = false;  // the worker ended

  mutable std::shared_mutex peer_mu;
  std::shared_ptr<rtc::RtcPeer> peer;

  mutable std::shared_mutex epoch_mu;
  std::shared_ptr<EpochSignal> epoch;

  std::shared_ptr<FileSendBudget> file_budget = std::make_shared<FileSendBudget>();
  ControlInputOutbox outbox;
  std::atomic<bool> outbox_wake{false};
  // Ends every audio epoch of the link at once.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  // False when the queue is closed; the command is then released.
  bool push(PeerCommand command);
  // The same, but a refused command stays with the caller.
  bool push_or_keep(PeerCommand& command);
  void close_sender();
  // Releases the commands still queued.
  void close_receiver();
  void set_peer(std::shared_ptr<rtc::RtcPeer> p) {
    std::unique_lock lock(peer_mu);
    peer = std::move(p);
  }
  std::shared_ptr<rtc::RtcPeer> current_peer() const {
    std::shared_lock lock(peer_mu);
    return peer;
  }
  void set_epoch(std::shared_ptr<EpochSignal> e) {
    std::unique_lock lock(epoch_mu);
    epoch = std::move(e);
  }
};

}  // namespace qev::session::impl
