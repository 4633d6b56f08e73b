#include "loopback.hpp"

#include <algorithm>

namespace qev::rtc::native::test {

// The hook runs without the mutex held, so it may read the log itself.
void EventLog::add(RtcPeerEvent e) {
  if (on_event) on_event(e);  // first, so that a waiter sees what it did
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

// Returns a copy, so the caller can walk the list while other threads add to it.
std::vector<RtcPeerEvent> EventLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void EventLog::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// Searches the history, not the present: a channel that opened and later closed still counts as
// having been open.
bool has_channel_state(const std::vector<RtcPeerEvent>& events, ChannelKind kind, DataChannelState state) {
  for (const auto& c : all_of<ChannelStateChanged>(events))
    if (c.channel == kind && c.state == state) return true;
  return false;
}

// Candidates of one side, held until the other side can take them.
struct Loopback::Relay {
  // Guards ready, pending and the failure count. The pointers are set once by the Loopback
  // constructor, before any candidate is offered.
  std::mutex mu;
  RtcPeer* target = nullptr;
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<int> failures;
  bool ready = false;
  std::vector<RtcIceCandidate> pending;

  void forward(RtcIceCandidate c) {
    // Runs on the io thread, never on the stack's thread that reported it.
    boost::asio::co_spawn(
        *io,
        [this, c = std::move(c)]() -> boost::asio::awaitable<void> {
          // Awaited without the mutex, so new candidates can be offered meanwhile.
          auto added = co_await target->add_ice_candidate(c);
          if (!added.ok()) {
            std::lock_guard lock(mu);
            ++*failures;
          }
        },
        boost::asio::detached);
  }
  void offer(const RtcIceCandidate& c) {
    std::unique_lock lock(mu);
    if (!ready) {
      pending.push_back(c);
      return;
    }
    lock.unlock();
    forward(c);
  }
  // Setting ready and taking the list happen under one lock. A candidate offered at the same
  // moment either lands in the list or sees ready, so none is lost or sent twice.
  void open() {
    std::vector<RtcIceCandidate> list;
    {
      std::lock_guard lock(mu);
      ready = true;
      list.swap(pending);
    }
    for (auto& c : list) forward(std::move(c));
  }
};

// The work guard keeps run() from returning while the executor has nothing to do.
Loopback::Loopback(NativeFactoryTestOptions options) : work_(io_.get_executor()) {
  std::promise<void> ran;
  // Becomes ready when run() returns, which lets the destructor wait with a time limit that a
  // plain join lacks.
  ran_ = ran.get_future();
  runner_ = std::thread([this, ran = std::move(ran)]() mutable {
    io_.run();
    ran.set_value();
  });
  options.ice_local_addresses = {"127.0.0.1"};
  factory = NativeRtcFactory::create_for_tests(io_.get_executor(), std::move(options));
  a_to_b_ = std::make_shared<Relay>();
  b_to_a_ = std::make_shared<Relay>();
  a = make_peer(a_log);
  b = make_peer(b_log);
  // The relay for a's candidates targets b, and the other way round.
  for (auto& [relay, target] : {std::pair{a_to_b_, b.get()}, std::pair{b_to_a_, a.get()}}) {
    relay->target = target;
    relay->io = &io_;
    relay->failures = failures_;
  }
  // Installed after the targets are set. The hook shares ownership of the relay, so it stays valid
  // as long as the log keeps the hook.
  a_log->on_event = [r = a_to_b_](const RtcPeerEvent& e) {
    if (auto* c = std::get_if<LocalCandidate>(&e)) r->offer(c->candidate);
  };
  b_log->on_event = [r = b_to_a_](const RtcPeerEvent& e) {
    if (auto* c = std::get_if<LocalCandidate>(&e)) r->offer(c->candidate);
  };
}

Loopback::~Loopback() {
  // A test may already have reset a peer, and make_peer() gives null on failure.
  if (a) a->close();
  if (b) b->close();
  // Candidate additions still in flight finish before the peers go.
  boost::asio::co_spawn(io_, []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future).get();
  a.reset();
  b.reset();
  factory.reset();
  // Tasks still running end first: an audio pump waits for its last chunk
  // from the stack's clock, which must find the executor still there.
  work_.reset();
  // If tasks do not finish within ten seconds, the executor is stopped so that the join below can
  // return.
  if (ran_.wait_for(10s) != std::future_status::ready) io_.stop();
  runner_.join();
}

// The callback holds its own reference to the log, so reports that arrive late still have
// somewhere to go. Callers must check for null.
std::unique_ptr<RtcPeer> Loopback::make_peer(const std::shared_ptr<EventLog>& log) {
  auto peer = factory->create_peer_connection(IceConfig{}, [log](RtcPeerEvent e) { log->add(std::move(e)); });
  return peer.ok() ? std::move(*peer) : nullptr;
}

// A candidate can be added once a remote description is set, so each relay opens right after its
// target has accepted one: b after the offer, a after the answer.
bool Loopback::negotiate() {
  auto offer = run(a->create_offer(false));
  if (!offer.ok()) return false;
  if (!run(b->set_remote_description(*offer)).ok()) return false;
  a_to_b_->open();
  auto answer = run(b->create_answer());
  if (!answer.ok()) return false;
  if (!run(a->set_remote_description(*answer)).ok()) return false;
  b_to_a_->open();
  return true;
}

bool Loopback::wait_connected(std::chrono::milliseconds timeout) {
  auto connected = [](const std::vector<RtcPeerEvent>& events) {
    for (const auto& c : all_of<ConnectionChanged>(events))
      if (c.state == PeerConnectionState::Connected) return true;
    return false;
  };
  // The two waits run one after the other, each with the full timeout, so a failure can take up to
  // twice as long.
  return a_log->wait_for(connected, timeout) && b_log->wait_for(connected, timeout);
}

bool Loopback::open_all_channels() {
  for (auto* peer : {a.get(), b.get()}) {
    if (!peer->open_channels().ok()) return false;
    // Control is opened separately because open_channels() leaves it out.
    if (!peer->open_channel(ChannelKind::Control).ok()) return false;
  }
  return true;
}

bool Loopback::wait_all_open() {
  for (auto& log : {a_log, b_log})
    for (ChannelKind kind : kChannelKinds)
      if (!log->wait_for([&](const auto& events) { return has_channel_state(events, kind, DataChannelState::Open); }))
        return false;
  return true;
}

bool Loopback::connect_all() {
  // The order matters: channels first, so that the offer covers them. The first step to fail ends
  // the chain.
  return open_all_channels() && negotiate() && wait_connected() && wait_all_open();
}

}  // namespace qev::rtc::native::test
