/*
 * Runs a call as one coroutine that handles a single ready item per turn. wait_turn polls six
 * sources, four queues and two deadlines, and sleeps on the shared wake_ when none has anything.
 * run passes what it gets to the matching handler, flushes the queued events and goes round again
 * until a handler returns a CallEnd. end then shuts down the client, links and tasks within
 * bounded waits and sends Ended as the last event. Handlers leave their timed state in members,
 * from which next_deadline works out the next wake-up.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/async/fair_wait.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// The values run from 0 without gaps because the polling round counts up to kSources and casts the
// number back to a source. A new source needs its case in poll and in run, and a larger kSources.
enum Source : int {
  kInbox = 0,
  kCommands = 1,
  kNotices = 2,
  kPeerEvents = 3,
  kTick = 4,
  kRenewal = 5
};
constexpr int kSources = 6;
// Turns taken without suspending before the loop lets other tasks run.
constexpr int kTurnBudget = 64;
// Deadlines beyond this (about 31 years) arm no timer: the instant would not
// fit the monotonic clock, and such a deadline only comes from a saturated sum.
constexpr SessionTime kLastArmable = 1'000'000'000'000'000'000ull;

}  // namespace

// What one poll found. source decides which alternative value holds, and run relies on that
// pairing in its std::get calls. The two timer sources leave value empty, and closed is set just
// for the command and notice queues.
struct EngineSession::Ready {
  int source = kInbox;
  bool closed = false;
  std::variant<std::monostate, EngineCommand, SignalingEvent, PeerEvent> value;
};

// Members are initialised in the order the class declares them, not the order written here.
// context_ has to be declared ahead of clock_, started_at_ and timing_, which read through it
// after p.context has been moved away.
EngineSession::EngineSession(SessionParts p)
    : context_(std::move(p.context)),
      clock_(context_->clock),
      identity_(std::move(p.identity)),
      contact_book_(std::move(p.contact_book)),
      started_at_(context_->started_at),
      timing_(context_->timing),
      roster_(identity_.participant_id),
      own_name_(std::move(p.display_name)),
      own_muted_(p.muted),
      own_camera_(p.camera),
      events_(std::move(p.events)),
      signaling_url_(std::move(p.signaling_url)),
      connector_(std::move(p.connector)),
      peer_links_(std::move(p.peer_links)),
      room_full_retries_(p.room_full_retries),
      turn_issue_(p.turn_issue),
      modules_(std::move(p.modules)),
      commands_rx_(std::move(p.commands_rx)),
      inbox_(std::move(p.inbox)),
      events_tx_(std::move(p.events_tx)),
      connect_lock_(std::move(p.connect_lock)),
      wake_(std::move(p.wake)),
      random_(std::move(p.random)) {
  auto [tx, rx] = signal::make_queue<PeerEvent>();
  peer_events_tx_ = std::move(tx);
  peer_events_rx_ = std::move(rx);
  // The queues share one wake_ with the alarms, so a single wait covers them. A receiver left
  // without it could hold an item while the loop sleeps.
  commands_rx_.set_wake(wake_);
  peer_events_rx_.set_wake(wake_);
  install_notices(std::move(p.notices));
}

// Also called when a new signaling client replaces the old one. The wake is set before the
// receiver is stored, so the loop hears of notices from the new queue as well.
void EngineSession::install_notices(signal::QueueReceiver<SignalingEvent> notices) {
  notices.set_wake(wake_);
  notices_rx_ = std::move(notices);  // the old receiver closes here
}

SessionTime EngineSession::now() const {
  return session::session_clock_nanos(started_at_, clock_->now());
}

// Splits t so that the large count is carried in seconds: 2.5 times kSecond becomes 2 seconds plus
// half of kSecond in nanoseconds. The sum is not checked here; wait_turn passes nothing above
// kLastArmable.
MonotonicInstant EngineSession::instant_of(SessionTime t) const {
  const auto secs = std::chrono::seconds(t / session::kSecond);
  const auto nanos = std::chrono::nanoseconds(t % session::kSecond);
  return started_at_ + secs + nanos;
}

// The coroutine owns the session, so the session lives as long as the loop and goes when it
// returns. The flush ahead of the first wait delivers events that were queued before any turn was
// taken.
boost::asio::awaitable<void> EngineSession::run(std::unique_ptr<EngineSession> s) {
  s->flush_events();
  int turns = 0;
  for (;;) {
    Ready ready = co_await s->wait_turn();
    Step step;
    switch (ready.source) {
      case kInbox:
      case kCommands:
        // A closed command queue means nobody can steer the call any more, so it ends like an
        // ordinary leave.
        if (ready.closed)
          step = CallEnd::left();
        else
          step = s->handle_command(std::get<EngineCommand>(std::move(ready.value)));
        break;
      case kNotices:
        // Dropping the receiver keeps the call going without notices. If it stayed, poll would
        // report the finished queue again on every round and the loop would spin.
        if (ready.closed)
          s->notices_rx_.reset();
        else
          step = s->on_signaling(std::get<SignalingEvent>(std::move(ready.value)));
        break;
      case kPeerEvents:
        s->on_peer_event(std::get<PeerEvent>(std::move(ready.value)));
        break;
      case kTick:
        s->on_tick();
        break;
      case kRenewal:
        step = s->renew_signaling_client();
        break;
    }
    // A step means the call is over. end flushes its own events, so the work after a normal turn
    // is skipped.
    if (step) {
      co_await s->end(*step);
      co_return;
    }
    s->follow_peer_step();
    s->flush_events();
    if (++turns >= kTurnBudget) {
      // A flooded source must not hold the runtime's thread.
      turns = 0;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
  }
}

// Takes at most one item from one source; nullopt means that source has nothing now. The tick
// deadline is passed in because wait_turn computes it once per wait, while the renewal deadline is
// read from its member.
std::optional<EngineSession::Ready> EngineSession::poll(int source,
                                                        std::optional<SessionTime> tick) {
  Ready r;
  r.source = source;
  switch (source) {
    case kInbox:
      if (auto in = inbox_->pop()) {
        // Shared items are wrapped as a command, so they go through handle_command like those from
        // the command queue.
        r.value = EngineCommand{cmd::Share{std::move(*in)}};
        return r;
      }
      return std::nullopt;
    case kCommands:
      if (auto c = commands_rx_.try_pop()) {
        r.value = std::move(*c);
        return r;
      }
      // Asked after try_pop, so a command still queued is handled before the closing is reported.
      if (commands_rx_.finished()) {
        r.closed = true;
        return r;
      }
      return std::nullopt;
    case kNotices:
      if (!notices_rx_) return std::nullopt;
      if (auto n = notices_rx_->try_pop()) {
        r.value = std::move(*n);
        return r;
      }
      if (notices_rx_->finished()) {
        r.closed = true;
        return r;
      }
      return std::nullopt;
    case kPeerEvents:
      if (auto e = peer_events_rx_.try_pop()) {
        r.value = std::move(*e);
        return r;
      }
      return std::nullopt;
    case kTick:
      if (tick && session::is_due(*tick, now())) return r;
      return std::nullopt;
    case kRenewal:
      if (renewal_due_ && session::is_due(*renewal_due_, now())) return r;
      return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<EngineSession::Ready> EngineSession::wait_turn() {
  const std::optional<SessionTime> tick = next_deadline();
  // Timers are made anew for every wait; a deadline out of reach arms nothing.
  std::unique_ptr<Alarm> tick_alarm, renewal_alarm;
  if (tick && *tick <= kLastArmable) tick_alarm = clock_->alarm(instant_of(*tick), wake_);
  if (renewal_due_ && *renewal_due_ <= kLastArmable)
    renewal_alarm = clock_->alarm(instant_of(*renewal_due_), wake_);
  // Polls before it sleeps, as items may have arrived during the last turn, and polls again after
  // a wake, which does not tell which source caused it. The random number given to the round keeps
  // a busy source from holding the same place in the order each time.
  for (;;) {
    auto r = async::poll_round(kSources, random_->below(kSources),
                               [&](std::size_t k) { return poll(static_cast<int>(k), tick); });
    if (r) co_return std::move(*r);
    co_await wake_->wait();
  }
}

// Returns the earliest of the session's timed states, or nothing when none is pending: with
// deadlines at 30 and 12 it gives 12. A new timed state has to be taken in here too, otherwise the
// loop may sleep past it.
std::optional<SessionTime> EngineSession::next_deadline() const {
  std::optional<SessionTime> best;
  auto take = [&](SessionTime t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& e : roster_.entries())
    if (e.missing_since) take(session::after(*e.missing_since, session::kMissingGrace));
  if (const auto t = reactions_.next_deadline()) take(*t);
  if (const auto t = modules_next_deadline()) take(*t);
  for (const auto& [id, p] : peers_) {
    if (p.pending_door_request) take(p.pending_door_request->deadline);
    if (p.pending_door_challenge) take(p.pending_door_challenge->deadline);
  }
  for (const auto& [id, c] : door_challenges_pending_) take(c.deadline);
  if (const auto t = recording_.next_deadline()) take(*t);
  if (const auto t = speaking_deadline()) take(*t);
  if (const auto t = departure_deadline()) take(*t);
  if (const auto t = tap_ack_deadline()) take(*t);
  // Reading the front alone relies on the envelopes being held oldest first; they share one
  // lifetime, so the front one expires first.
  if (!held_envelopes_.empty())
    take(session::after(held_envelopes_.front().second,
                        static_cast<std::uint64_t>(timing_.held_envelope_ttl.count())));
  return best;
}

void EngineSession::follow_peer_step() {
  // No code follows a peer yet, so only the note is let go.
  followed_peer_note_.reset();
}

boost::asio::awaitable<void> EngineSession::end(CallEnd ended) {
  inbox_->reset();
  followed_peer_note_.reset();
  context_->local_media->stop();
  const std::string ended_text = debug_text(ended);
  QEV_INFO(kTarget).text("ended", ended_text).msg("the call ends");
  SignalingClientPtr client = context_->signaling_client();
  if (client) {
    // A leave envelope goes out just for the user's own leave. For other endings the client is
    // told to leave without it.
    if (ended.kind == CallEnd::Kind::Left)
      static_cast<void>(
          client->send(proto::Envelope::leave(context_->room_id(), context_->participant_id)));
    client->leave();
  }
  // Workers of peers removed earlier may still be closing, so they are waited for together with
  // those of the present peers.
  std::vector<TaskHandle> tasks = std::move(link_tasks_);
  link_tasks_.clear();
  for (auto& [id, peer] : peers_) {
    // Close is posted to the links before the first wait, so the workers shut down side by side.
    // The waits run one after another with a fresh deadline each: three hung workers and a hung
    // client cost four times link_shutdown_wait.
    if (peer.link) peer.link->post(peer_cmd::ClosePeerLink{});
    if (peer.task) {
      tasks.push_back(std::move(*peer.task));
      peer.task.reset();
    }
  }
  // A worker or client that hangs costs at most the grace each; the end goes on.
  for (const TaskHandle& task : tasks)
    static_cast<void>(
        co_await wait_bounded(task, *clock_, clock_->now() + timing_.link_shutdown_wait));
  if (client)
    static_cast<void>(co_await wait_bounded(client->closed(), *clock_,
                                            clock_->now() + timing_.link_shutdown_wait));
  recording_.end(consent_peers_);  // a foreign round ends with its initiator out of reach
  take_round_outputs();
  drop_peer_links();
  first_connect_pending_ = false;
  ever_connected_ = false;
  signaling_view_ = 2;
  dirty_ = true;
  // Queued after the round's last outputs and flushed at once, since run returns after this and no
  // later turn would send it.
  push_event(ev::Ended{ended});
  flush_events();
}

}  // namespace qev::engine::impl
