/*
 * Turns the callback-based peer connection calls into blocking ones and uses them to join two
 * peers in one process. Each request wrapper hands a Waiter to await, which returns its Outcome or
 * a timeout error. LoopbackPair creates both peers with recording observers and passes their
 * candidates through two Relay objects. A relay queues candidates until negotiate opens it, which
 * happens once the receiving peer has its remote description. After a successful negotiate,
 * wait_connected looks for the connected state in the recorded events.
 */
#include "harness.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace rtc_bridge::test {

// Linux lists one directory per thread here, and comm holds its name. The kernel keeps at most 15
// characters, so a longer name matches nothing. A thread that ends before its comm is read is left
// out of a count by name.
int thread_count(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

Outcome create_offer(PeerConnection& pc, RtcOfferAnswerOptions options) {
  // Capturing by reference works because await runs this lambda before it returns. The Waiter
  // moves into the request and comes back to the callback, which fulfils its promise.
  return await([&](std::unique_ptr<Waiter> w) { pc.create_offer(options, std::move(w), Waiter::on_sdp, Waiter::on_error); });
}
Outcome create_answer(PeerConnection& pc) {
  return await([&](std::unique_ptr<Waiter> w) { pc.create_answer({}, std::move(w), Waiter::on_sdp, Waiter::on_error); });
}
Outcome set_local(PeerConnection& pc, std::unique_ptr<SessionDescription> d) {
  return await([&](std::unique_ptr<Waiter> w) { pc.set_local_description(std::move(d), std::move(w), Waiter::on_error); });
}
Outcome set_remote(PeerConnection& pc, std::unique_ptr<SessionDescription> d) {
  return await([&](std::unique_ptr<Waiter> w) { pc.set_remote_description(std::move(d), std::move(w), Waiter::on_error); });
}
Outcome add_candidate(PeerConnection& pc, std::shared_ptr<IceCandidate> c) {
  return await([&](std::unique_ptr<Waiter> w) { pc.add_ice_candidate(c, std::move(w), Waiter::on_error); });
}
Outcome get_stats(PeerConnection& pc) {
  return await([&](std::unique_ptr<Waiter> w) { pc.get_stats(std::move(w), Waiter::on_stats); });
}

// Candidates of one side, held until the other side can take them. Added
// candidates are re-made from their text, as a signaling channel would.
struct LoopbackPair::Relay {
  // Guards ready and pending, which observer callbacks and the negotiating test thread both use.
  std::mutex mu;
  // Weak, so that a relay still held by an observer's callback does not keep the other peer alive
  // after the pair drops it.
  std::weak_ptr<PeerConnection> target;
  bool ready = false;
  std::vector<std::shared_ptr<IceCandidate>> pending;
  // Shared with each request's context, so a completion that arrives after the relay is gone still
  // has a counter to raise.
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);

  // Runs without the lock. Text that cannot be parsed counts as a failure; a peer that is already
  // gone just drops the candidate.
  void forward(const std::shared_ptr<IceCandidate>& c) {
    auto copy = create_ice_candidate(c->sdp_mid(), c->sdp_mline_index(), c->candidate());
    if (!copy.ok()) {
      ++*failures;
      return;
    }
    auto pc = target.lock();
    if (!pc) return;
    // Completions arrive on the signaling thread; nothing waits for them here.
    struct Counter : PeerContext {
      std::shared_ptr<std::atomic<int>> failures;
    };
    auto ctx = std::make_unique<Counter>();
    ctx->failures = failures;
    pc->add_ice_candidate(*copy, std::move(ctx), [](std::unique_ptr<PeerContext> c, RtcError e) {
      if (!e.ok()) ++*static_cast<Counter*>(c.get())->failures;
    });
  }
  void offer(const std::shared_ptr<IceCandidate>& c) {
    std::unique_lock lock(mu);
    if (!ready) {
      pending.push_back(c);
      return;
    }
    // Released before calling into the peer, so the lock is not held across foreign code.
    lock.unlock();
    forward(c);
  }
  void open() {
    std::vector<std::shared_ptr<IceCandidate>> list;
    {
      std::lock_guard lock(mu);
      // Setting the flag and taking the list under one lock means each candidate is either in the
      // list or sent directly, never lost or sent twice. One that arrives during the loop below
      // may overtake queued ones.
      ready = true;
      list.swap(pending);
    }
    for (auto& c : list) forward(c);
  }
};

LoopbackPair::LoopbackPair(RtcConfiguration config) {
  factory = PeerConnectionFactory::create_for_tests({{"127.0.0.1"}, nullptr});
  // Both peers share one factory here; the other constructor gives each side its own.
  b_factory = factory;
  connect(config);
}

LoopbackPair::LoopbackPair(RtcConfiguration config, std::vector<std::string> a_addresses,
                           std::vector<std::string> b_addresses) {
  factory = PeerConnectionFactory::create_for_tests({std::move(a_addresses), nullptr});
  b_factory = PeerConnectionFactory::create_for_tests({std::move(b_addresses), nullptr});
  connect(config);
}

void LoopbackPair::connect(const RtcConfiguration& config) {
  a_to_b_ = std::make_shared<Relay>();
  b_to_a_ = std::make_shared<Relay>();
  // The callbacks are set before the peers exist, so even the first candidate finds its relay.
  // Targets can follow later because a closed relay only queues.
  a_events->on_candidate = [r = a_to_b_](std::shared_ptr<IceCandidate> c) { r->offer(c); };
  b_events->on_candidate = [r = b_to_a_](std::shared_ptr<IceCandidate> c) { r->offer(c); };
  a = *factory->create_peer_connection(config, std::make_unique<RecordingObserver>(a_events));
  b = *b_factory->create_peer_connection(config, std::make_unique<RecordingObserver>(b_events));
  a_to_b_->target = b;
  b_to_a_->target = a;
}

LoopbackPair::~LoopbackPair() {
  // Drops the peers first, while the relays, events and factories they work with still exist.
  a.reset();
  b.reset();
}

bool LoopbackPair::negotiate(const Edits& edits) {
  auto edit = [](const std::function<std::string(std::string)>& fn, std::string text) {
    return fn ? fn(std::move(text)) : text;
  };
  // Each step says what failed, so a refusal shows in the test's output.
  last_error.clear();
  auto step = [this](const char* what, const Outcome& o) {
    // Only the first message is kept, so a description refused by parse is not overwritten by the
    // step that then fails.
    if (!o.success && last_error.empty()) last_error = std::string(what) + ": " + o.error.message;
    return o.success;
  };
  auto parse = [this](SdpType type, const std::string& text) {
    auto d = create_session_description(type, text);
    if (!d.ok() && last_error.empty()) last_error = "refused description: " + d.error().message + "\n" + text;
    return d.ok() ? std::move(*d) : nullptr;
  };
  auto offer = create_offer(*a);
  if (!step("create offer", offer)) return false;
  // Each side parses its own copy of this text, because setting a description takes ownership of
  // it.
  last_offer = edit(edits.offer, offer.description->stringify());
  if (!step("a: local offer", set_local(*a, parse(SdpType::Offer, last_offer)))) return false;
  if (!step("b: remote offer", set_remote(*b, parse(SdpType::Offer, last_offer)))) return false;
  // b now has its remote description and can take a's candidates; b's own wait until a has the
  // answer.
  if (edits.trickle) a_to_b_->open();
  if (edits.before_answer) edits.before_answer();
  auto answer = create_answer(*b);
  if (!step("create answer", answer)) return false;
  const std::string answer_text = edit(edits.answer, answer.description->stringify());
  if (!step("b: local answer", set_local(*b, parse(SdpType::Answer, answer_text)))) return false;
  // This edit touches only a's copy, so the two sides can be made to hold different answers.
  last_answer = edit(edits.answer_to_a, answer_text);
  if (!step("a: remote answer", set_remote(*a, parse(SdpType::Answer, last_answer)))) return false;
  if (edits.trickle) b_to_a_->open();
  return true;
}

bool LoopbackPair::wait_connected(std::chrono::milliseconds timeout) {
  auto connected = [](PeerEvents& e) {
    // Searches the whole history, so a peer that connected and has since left that state still
    // counts.
    return std::find(e.connection.begin(), e.connection.end(), PeerConnectionState::Connected) != e.connection.end();
  };
  // The waits run one after the other, so with the default 20 s the call can last up to 40 s. If a
  // times out, b is not waited for.
  return a_events->monitor.wait_for([&] { return connected(*a_events); }, timeout) &&
         b_events->monitor.wait_for([&] { return connected(*b_events); }, timeout);
}

}  // namespace rtc_bridge::test
