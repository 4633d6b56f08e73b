/*
 * Brings work from other threads to the link's worker: connection events through an EventQueue,
 * commands through LinkShared. Both add an entry under a short lock, release it and then notify
 * the waker. Every copy of the sink shares one SinkState, and the queue closes when the last copy
 * is destroyed.
 */
#include "link_shared.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qev::session::impl {

namespace asio = boost::asio;

asio::awaitable<void> Waker::wait() {
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so a receive that fails ends the wait just as
  // a wake-up does.
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {

// Closes the queue when the connection lets go of its sink.
struct SinkState {
  SinkState(std::shared_ptr<EventQueue> q, std::shared_ptr<EpochSignal> e, std::shared_ptr<LinkCounters> c,
            std::shared_ptr<std::atomic<bool>> closed)
      : queue(std::move(q)), epoch(std::move(e)), counters(std::move(c)), control_closed(std::move(closed)) {}
  // The destructor closes the queue, so destroying a copy would cut off a connection that still
  // has its sink.
  SinkState(const SinkState&) = delete;
  SinkState& operator=(const SinkState&) = delete;

  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<EpochSignal> epoch;
  std::shared_ptr<LinkCounters> counters;
  std::shared_ptr<std::atomic<bool>> control_closed;

  ~SinkState() {
    {
      std::lock_guard lock(queue->mu);
      queue->closed = true;
    }
    // Closing counts as an input too: without this the worker could sleep on and never see that
    // the queue is closed.
    queue->waker->notify();
  }

  void push(rtc::RtcPeerEvent event) {
    {
      std::lock_guard lock(queue->mu);
      if (queue->closed) return;
      queue->events.push_back(std::move(event));
    }
    queue->waker->notify();
  }

  // Flags and epoch change before the event is queued, so their readers learn of a loss without
  // waiting for the worker to reach it.
  void handle(rtc::RtcPeerEvent event) {
    using namespace rtc;
    if (auto* ice = std::get_if<IceConnectionChanged>(&event)) {
      epoch->begin_change();
      if (ice->state == IceConnectionState::Failed || ice->state == IceConnectionState::Disconnected ||
          ice->state == IceConnectionState::Closed)
        control_closed->store(true);
    } else if (auto* cs = std::get_if<ChannelStateChanged>(&event)) {
      if ((cs->channel == ChannelKind::Ctl || cs->channel == ChannelKind::Control) &&
          (cs->state == DataChannelState::Closing || cs->state == DataChannelState::Closed))
        control_closed->store(true);
    } else if (auto* m = std::get_if<ChannelMessage>(&event)) {
      const std::uint64_t length = m->data.size();
      // Adding first and checking afterwards keeps two threads from both claiming the last free
      // bytes. With a budget of 100 and 90 waiting, a message of 20 makes 110, is refused, and the
      // count returns to 90.
      const std::uint64_t before = queue->queued_bytes.fetch_add(length);
      if (before + length > kInboxBudget || before + length < before) {
        queue->queued_bytes.fetch_sub(length);
        counters->refused_messages.fetch_add(1);
        const bool control = m->channel == ChannelKind::Ctl || m->channel == ChannelKind::Control;
        // A refused message leaves a gap in the control stream, so that path is closed; the
        // exchange lets only the first closing queue the event. On other channels the message is
        // just counted and dropped.
        if (control && !control_closed->exchange(true))
          push(ChannelStateChanged{ChannelKind::Control, DataChannelState::Closed});
        return;
      }
    }
    push(std::move(event));
  }
};

}  // namespace

rtc::RtcEventSink make_event_sink(std::shared_ptr<EventQueue> queue, std::shared_ptr<EpochSignal> epoch,
                                  std::shared_ptr<LinkCounters> counters,
                                  std::shared_ptr<std::atomic<bool>> control_closed) {
  auto state =
      std::make_shared<SinkState>(std::move(queue), std::move(epoch), std::move(counters), std::move(control_closed));
  return [state](rtc::RtcPeerEvent event) { state->handle(std::move(event)); };
}

bool LinkShared::push(PeerCommand command) { return push_or_keep(command); }

bool LinkShared::push_or_keep(PeerCommand& command) {
  {
    std::lock_guard lock(commands_mu);
    if (sender_gone || receiver_gone) return false;
    // The command is moved only after both flags were checked, which is what leaves a refused one
    // intact for the caller.
    commands.push_back(std::move(command));
  }
  waker->notify();
  return true;
}

void LinkShared::close_sender() {
  {
    std::lock_guard lock(commands_mu);
    sender_gone = true;
  }
  waker->notify();
}

void LinkShared::close_receiver() {
  // Declared before the lock and so destroyed after it: the commands' destructors run with the
  // mutex already released.
  std::deque<PeerCommand> released;
  std::lock_guard lock(commands_mu);
  receiver_gone = true;
  released.swap(commands);
}

}  // namespace qev::session::impl
