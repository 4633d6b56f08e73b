// The connection driver: waits on commands, socket events and three timers,
// feeds the connection machine and carries out its actions.
#include "driver.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_log.hpp"
#include "machine.hpp"
#include "outbox.hpp"
#include "qev/log/log.hpp"
#include "server_url.hpp"
#include "socket.hpp"
#include "tavro/support/random.hpp"

namespace qev::signal::impl {

namespace {

namespace asio = boost::asio;

// Negative delays become 0 before the unsigned cast, which would turn them into huge numbers. The
// division truncates: 1,999,999 ns is logged as 1 ms.
std::uint64_t delay_ms(Duration d) { return static_cast<std::uint64_t>(std::max<Duration::rep>(d.count(), 0)) / 1'000'000u; }

// Turns commands, socket events and expired deadlines into machine inputs and carries out the
// actions that come back. `run` picks one ready source, `handle` routes it, `apply` steps the
// machine and publishes the result. The members have no locks, so everything that touches them has
// to run on the driver's strand.
class Driver {
 public:
  // The initialisers read `config_`, so it must stay declared ahead of the members built from it.
  // A given `jitter_seed` makes the reconnect delays repeatable, but the order in which ready
  // sources are served stays random.
  Driver(SignalingConfig config, DriverChannels channels)
      : config_(std::move(config)),
        participant_(config_.participant),
        join_frame_(config_.join_frame),
        machine_(config_.max_attempts, config_.jitter_seed ? *config_.jitter_seed : tavro::support::random_u64()),
        anchors_(std::make_shared<const std::vector<std::string>>(config_.extra_trust_anchors_pem)),
        ch_(std::move(channels)),
        pick_(tavro::support::random_u64()) {
    auto [tx, rx] = make_queue<SocketEvent>();
    socket_tx_ = std::move(tx);
    socket_rx_ = std::move(rx);
  }

  asio::awaitable<void> run();

 private:
  enum class Source : std::uint8_t { Command, Socket, Reconnect, Report, CloseDeadline };

  // True from the moment a leave frame is handed to a socket until `close_now` clears the
  // deadline.
  bool closing() const { return close_deadline_.has_value(); }
  bool ready(Source s, Instant now);
  void handle(Source s, Instant now, bool& stop);
  void apply(const MachineInput& in, Instant now);
  void act(const MachineAction& a, Instant now);
  void report(const Report& r);
  void handle_command(ClientCommand cmd, Instant now);
  void handle_socket_event(SocketEvent ev, Instant now);
  void on_text_frame(std::uint64_t socket, const std::string& text, Instant now);
  void count_drops(std::uint64_t dropped, Instant now);
  void flush();
  void overflow_report();
  void emit(SignalingEvent e) { ch_.events.push(std::move(e)); }
  void close_now(Instant now);
  std::optional<Instant> next_deadline() const;

  // What the driver keeps of a running socket task: the control that cancels it and the sending
  // end of its private writer queue.
  struct SocketEntry {
    std::shared_ptr<SocketControl> control;
    QueueSender<WriterItem> writer;
  };
  // Null before the first dial and also after a teardown, because the machine keeps the old id
  // while the entry is already erased.
  SocketEntry* current_socket() {
    auto it = sockets_.find(machine_.socket_id());
    return it == sockets_.end() ? nullptr : &it->second;
  }

  SignalingConfig config_;
  // This and `join_frame_` follow `SetParticipant`, while `config_` keeps the values the client
  // started with.
  proto::Participant participant_;
  std::string join_frame_;
  ConnectionMachine machine_;
  Outbox outbox_;
  std::map<std::uint64_t, SocketEntry> sockets_;
  std::shared_ptr<const std::vector<std::string>> anchors_;
  // Set when the current socket reports `Opened`, cleared on teardown and on the next dial. Outbox
  // frames, reactions and door frames are handed over only while it is true.
  bool writable_ = false;
  std::optional<Instant> last_dial_;
  // The deadline together with the machine's timer id, which goes back in `TimerFired` so that the
  // machine can tell whether it still expects this timer.
  std::optional<std::pair<Instant, std::uint64_t>> reconnect_timer_;
  std::optional<Instant> report_timer_;
  std::optional<Instant> close_deadline_;
  // Frames dropped since the last overflow report.
  std::uint64_t dropped_ = 0;
  DriverChannels ch_;
  // Kept for the whole run and copied into each socket task, so all sockets report into the one
  // queue read through `socket_rx_`.
  QueueSender<SocketEvent> socket_tx_;
  QueueReceiver<SocketEvent> socket_rx_;
  // This slot and `pending_event_` hold a value that `ready` has taken from its queue until
  // `handle` consumes it.
  std::optional<ClientCommand> pending_command_;
  std::optional<SocketEvent> pending_event_;
  std::minstd_rand pick_;
  asio::any_io_executor executor_;
};

// For the two queues the question has a side effect: a waiting value is popped into its pending
// slot. The slot is checked first, so a value already taken is not overwritten by the next one.
bool Driver::ready(Source s, Instant now) {
  switch (s) {
    case Source::Command:
      if (!pending_command_) pending_command_ = ch_.commands.try_pop();
      return pending_command_.has_value();
    case Source::Socket:
      if (!pending_event_) pending_event_ = socket_rx_.try_pop();
      return pending_event_.has_value();
    case Source::Reconnect:
      return reconnect_timer_ && now >= reconnect_timer_->first;
    case Source::Report:
      return report_timer_ && now >= *report_timer_;
    case Source::CloseDeadline:
      return close_deadline_ && now >= *close_deadline_;
  }
  return false;
}

// The earliest of the deadlines that are set, or nothing, in which case `run` sleeps until a queue
// wakes it.
std::optional<Instant> Driver::next_deadline() const {
  std::optional<Instant> d;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!d || *t < *d)) d = t;
  };
  if (reconnect_timer_) consider(reconnect_timer_->first);
  consider(report_timer_);
  consider(close_deadline_);
  return d;
}

asio::awaitable<void> Driver::run() {
  using namespace asio::experimental::awaitable_operators;
  // This is the strand from `spawn_driver`. It has to be stored before `Start` is applied, because
  // the first `Dial` action spawns its socket task on it.
  executor_ = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeSignal>(executor_);
  // Both queues share one wake-up and get it before the first dial, so an early socket event can
  // already end the wait.
  ch_.commands.set_wake(wake);
  socket_rx_.set_wake(wake);
  asio::steady_timer timer(executor_);

  apply(input::Start{}, Clock::now());
  // With a fixed order, a source that is ready again and again could hold back the ones behind it;
  // the shuffle gives each a chance.
  std::array<Source, 5> order = {Source::Command, Source::Socket, Source::Reconnect, Source::Report,
                                 Source::CloseDeadline};
  while (machine_.state() != ConnectionState::Closed) {
    // The last client reference is gone: end at once. Commands still queued
    // (a leave among them) are not handled, so no leave frame goes out.
    if (ch_.commands.senders_gone()) break;
    // Which ready source goes first is chosen at random on every wait.
    std::shuffle(order.begin(), order.end(), pick_);
    const Instant now = Clock::now();
    bool handled = false;
    bool stop = false;
    // One source is handled per round. The others stay ready in their queue, slot or deadline and
    // are looked at again in the next round.
    for (Source s : order) {
      if (!ready(s, now)) continue;
      handle(s, now, stop);
      handled = true;
      break;
    }
    if (stop) break;
    // Sleeping is reached only after a full pass found nothing ready, so work that is already
    // waiting does not depend on another wake-up.
    if (handled) continue;
    if (auto deadline = next_deadline()) {
      timer.expires_at(*deadline);
      // Whichever wait finishes first cancels the other. `as_tuple` hands over the timer's error
      // code as a value, so a cancelled timer does not throw.
      co_await (wake->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await wake->wait();
    }
  }
  // Needed when the loop ended because the handle is gone: no `TearDown` ran then, and the socket
  // task would still be active.
  for (auto& [id, entry] : sockets_) entry.control->cancel();
  sockets_.clear();
}

void Driver::handle(Source s, Instant now, bool& stop) {
  switch (s) {
    case Source::Command: {
      handle_command(std::move(*pending_command_), now);
      pending_command_.reset();
      // Drain a batch without waiting, so a burst of frames costs one wait.
      for (std::size_t i = 0; i < kCommandBatch && machine_.state() != ConnectionState::Closed; ++i) {
        if (ch_.commands.senders_gone()) break;
        auto more = ch_.commands.try_pop();
        if (!more) break;
        // A fresh time for each command, since a long batch may run past the expiry of a reaction
        // further back.
        handle_command(std::move(*more), Clock::now());
      }
      break;
    }
    case Source::Socket: {
      SocketEvent ev = std::move(*pending_event_);
      pending_event_.reset();
      handle_socket_event(std::move(ev), now);
      break;
    }
    case Source::Reconnect: {
      // The id is read before the reset destroys the pair that holds it.
      const std::uint64_t id = reconnect_timer_->second;
      reconnect_timer_.reset();
      apply(input::TimerFired{id}, now);
      break;
    }
    case Source::Report:
      overflow_report();
      break;
    case Source::CloseDeadline:
      close_now(now);
      break;
  }
  stop = machine_.state() == ConnectionState::Closed;
}

// The machine is already in its final state while the actions run, and they run in the order it
// listed them. State and socket id are published afterwards, so by the time a reader sees
// `Closed`, the events of that step are already queued.
void Driver::apply(const MachineInput& in, Instant now) {
  for (const auto& a : machine_.step(in)) act(a, now);
  // Once closed, commands fail at once (before anyone can see the state).
  if (machine_.state() == ConnectionState::Closed) ch_.commands.close();
  ch_.state.send_if_changed(static_cast<std::uint8_t>(machine_.state()));
  ch_.socket_id.send_if_changed(machine_.socket_id());
}

void Driver::act(const MachineAction& a, Instant now) {
  std::visit(
      [&](const auto& x) {
        using A = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<A, action::Dial>) {
          writable_ = false;
          last_dial_ = now;
          // The join frame goes ahead of the frames still waiting, so the new connection joins the
          // room before it sends anything else from the outbox. Making room for it can push out
          // waiting frames, which are counted as drops.
          count_drops(outbox_.push_join_front(join_frame_), now);
          // Each socket gets its own writer queue, so a frame handed to an old socket cannot turn
          // up on its successor.
          auto [writer_tx, writer_rx] = make_queue<WriterItem>();
          SocketTaskInput in;
          in.socket_id = x.socket;
          // Built anew on each dial, so a participant changed since the last one is used here.
          in.target = build_dial_target(config_.server_url, config_.room, participant_);
          in.resume_token = config_.resume_token;
          in.policy = config_.policy;
          in.extra_anchors_pem = anchors_;
          in.writer = std::move(writer_rx);
          in.events = socket_tx_;
          auto control = spawn_socket_task(executor_, std::move(in));
          sockets_[x.socket] = SocketEntry{std::move(control), std::move(writer_tx)};
        } else if constexpr (std::is_same_v<A, action::TearDown>) {
          if (auto it = sockets_.find(x.socket); it != sockets_.end()) {
            it->second.control->cancel();
            sockets_.erase(it);
          }
          // The frame in flight stays at the front and goes again on the next socket.
          outbox_.set_in_flight(false);
          writable_ = false;
          QEV_DEBUG(kLog).u64("socket", x.socket).msg("socket torn down");
        } else if constexpr (std::is_same_v<A, action::ArmTimer>) {
          // Scaling happens only here: with `time_scale` 0.01 a delay of 1 s fires after 10 ms,
          // while the `ReconnectScheduled` event still says 1 s.
          reconnect_timer_ = {now + config_.policy.scaled(x.delay), x.timer};
        } else if constexpr (std::is_same_v<A, action::CancelTimer>) {
          reconnect_timer_.reset();
        } else {
          report(x.report);
        }
      },
      a);
}

// Writes a log line for each report and forwards it as an event. Socket ids go to the log alone;
// the events leave them out.
void Driver::report(const Report& r) {
  std::visit(
      [&](const auto& x) {
        using R = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<R, report::Dialling>) {
          QEV_DEBUG(kLog).u64("socket", x.socket).u64("attempt", x.attempt).msg("dialling");
          emit(events::Dialling{x.attempt});
        } else if constexpr (std::is_same_v<R, report::Connected>) {
          QEV_INFO(kLog).u64("socket", x.socket).msg("connected (first frame of the server arrived)");
          emit(events::Connected{});
        } else if constexpr (std::is_same_v<R, report::Disconnected>) {
          QEV_INFO(kLog).u64("socket", x.socket).text("reason", text(x.reason)).msg("disconnected");
          emit(events::Disconnected{x.reason});
        } else if constexpr (std::is_same_v<R, report::ReconnectScheduled>) {
          QEV_DEBUG(kLog).u64("attempt", x.attempt).u64("delay_ms", delay_ms(x.delay)).msg("reconnect scheduled");
          emit(events::ReconnectScheduled{x.attempt, x.delay});
        } else if constexpr (std::is_same_v<R, report::GaveUp>) {
          QEV_WARN(kLog).u64("attempts", machine_.max_attempts()).msg("gave up reconnecting: offline until retry");
          emit(events::GaveUp{});
        } else if constexpr (std::is_same_v<R, report::Terminal>) {
          QEV_WARN(kLog).text("reason", text(ServerNotice::RoomFull)).msg("terminal error from the server, no reconnect");
          emit(events::Terminal{SignalingError::of(SignalingErrorKind::RoomFull)});
        } else {
          QEV_INFO(kLog).msg("closed");
          emit(events::Closed{});
        }
      },
      r);
}

void Driver::count_drops(std::uint64_t dropped, Instant now) {
  if (dropped == 0) return;
  dropped_ += dropped;
  // Only the first drop arms the timer, so a burst is reported once: three drops and then two more
  // before the deadline give one event with 5.
  if (!report_timer_) report_timer_ = now + config_.policy.scaled(config_.policy.overflow_report_delay);
}

void Driver::overflow_report() {
  report_timer_.reset();
  // `close_now` calls this without knowing whether anything was dropped; no event goes out for
  // zero.
  if (dropped_ == 0) return;
  const std::uint64_t n = std::exchange(dropped_, 0);
  QEV_WARN(kLog).u64("dropped", n).msg("signaling outbox overflow: oldest waiting frames dropped");
  emit(events::OutboxOverflow{n});
}

// Hands over at most one outbox frame at a time. The frame stays at the front until `Written`
// confirms it, so a connection lost in between leaves it there for the next socket. Called
// whenever one of the conditions may have changed: a new frame, an opened socket or a finished
// write.
void Driver::flush() {
  if (!writable_ || closing() || outbox_.in_flight() || outbox_.empty()) return;
  SocketEntry* s = current_socket();
  if (!s) return;
  outbox_.set_in_flight(true);
  // This is the only push that sets the last member to true; reactions, door frames and leave
  // frames bypass the outbox and set it to false.
  s->writer.push(WriterItem{outbox_.front().text, std::nullopt, true});
}

// Drops not yet reported are announced first, so that `OutboxOverflow` comes before `Closed` and
// is not lost with the pending timer.
void Driver::close_now(Instant now) {
  close_deadline_.reset();
  overflow_report();
  apply(input::Close{}, now);
}

void Driver::handle_command(ClientCommand cmd, Instant now) {
  if (closing()) return;  // a leave is in progress
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::PlainFrame>) {
          // Queued even without a connection; the frame then waits in the outbox until a socket
          // opens.
          count_drops(outbox_.push(std::move(c.text)), now);
          flush();
        } else if constexpr (std::is_same_v<C, command::Reaction>) {
          SocketEntry* s = current_socket();
          // A reaction is worth sending only at once, so it skips the outbox and is discarded when
          // no socket is open or its time has passed.
          if (writable_ && now < c.expires_at && s) s->writer.push(WriterItem{std::move(c.text), c.expires_at, false});
        } else if constexpr (std::is_same_v<C, command::DoorFrame>) {
          // Never sent on a socket other than the one current when it was queued.
          SocketEntry* s = current_socket();
          if (writable_ && c.socket == machine_.socket_id() && s)
            s->writer.push(WriterItem{std::move(c.text), std::nullopt, false});
        } else if constexpr (std::is_same_v<C, command::SetParticipant>) {
          participant_ = std::move(c.participant);
          // Copied before the next line moves the same string into the outbox. The stored copy
          // opens later connections, while the queued one tells the current room, behind the
          // frames already waiting.
          join_frame_ = c.join_frame;
          count_drops(outbox_.push_join_back(std::move(c.join_frame)), now);
          flush();
        } else if constexpr (std::is_same_v<C, command::Retry>) {
          apply(input::Retry{}, now);
        } else if constexpr (std::is_same_v<C, command::NetworkChanged>) {
          const auto st = machine_.state();
          const Duration since = last_dial_ ? std::max(now - *last_dial_, Instant::duration::zero()) : Duration{};
          // Keeps a burst of network events from tearing down a dial that has only just begun.
          // With a scaled gap of 2 s, an event 1 s after the last dial is ignored while dialling
          // or connected, but during a reconnect wait it still leads to an immediate redial.
          if (last_dial_ && since < config_.policy.scaled(config_.policy.redial_gap) &&
              (st == ConnectionState::Dialling || st == ConnectionState::Connected)) {
            QEV_DEBUG(kLog).msg("network event ignored: the last dial is younger than the redial gap");
            return;
          }
          apply(input::NetworkChanged{}, now);
        } else {
          static_assert(std::is_same_v<C, command::Leave>);
          auto leave = proto::Envelope::leave(config_.room, participant_.id).to_json();
          SocketEntry* s = current_socket();
          // The leave frame goes straight to the socket's writer, past whatever waits in the
          // outbox, which `flush` no longer sends once closing has begun.
          if (leave && s && s->writer.push(WriterItem{std::move(leave).value(), std::nullopt, false})) {
            reconnect_timer_.reset();
            // Gives the frame a limited time to go out. The close happens at this deadline, or
            // sooner if the current socket ends.
            close_deadline_ = now + config_.policy.scaled(kLeaveLinger);
            return;
          }
          // Without a socket that takes the frame there is nothing to wait for.
          close_now(now);
        }
      },
      cmd);
}

// Events carry their socket's id because those of a torn-down socket can still be in the queue.
// Once the entry is gone, only an `Ended` is passed on, and the machine ignores it unless the id
// is still current.
void Driver::handle_socket_event(SocketEvent ev, Instant now) {
  const std::uint64_t s = ev.socket;
  const bool known = sockets_.contains(s);
  const bool current = s == machine_.socket_id();
  auto* ended = std::get_if<socket_event::Ended>(&ev.what);
  if (!known) {
    if (!closing() && ended) apply(input::SocketEnded{s, ended->reason}, now);
    return;
  }
  if (closing()) {
    // The end of the socket completes a leave early. No `SocketEnded` reaches the machine here, so
    // no reconnect is scheduled.
    if (ended && current) close_now(now);
    return;
  }
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, socket_event::Opened>) {
          if (current) {
            writable_ = true;
            flush();
          }
        } else if constexpr (std::is_same_v<E, socket_event::Text>) {
          if (current) on_text_frame(s, e.text, now);
        } else if constexpr (std::is_same_v<E, socket_event::Written>) {
          if (current && outbox_.in_flight()) {
            // The write is confirmed, so the frame may leave the outbox and the next one can
            // follow.
            outbox_.pop_front();
            flush();
          }
        } else {
          apply(input::SocketEnded{s, e.reason}, now);
        }
      },
      ev.what);
}

void Driver::on_text_frame(std::uint64_t socket, const std::string& text, Instant now) {
  auto decoded = proto::Envelope::decode(text);
  if (!decoded) {
    // Even an unreadable first frame shows that the server is there.
    apply(input::FrameReceived{socket}, now);
    const std::string error = proto::text(decoded.error());
    QEV_DEBUG(kLog).text("error", error).msg("frame dropped");
    emit(events::FrameDropped{decoded.error()});
    return;
  }
  proto::Envelope envelope = std::move(decoded).value();
  if (envelope.type == proto::EnvelopeType::Error) {
    const ServerNotice notice = classify_notice(envelope.error ? *envelope.error : std::string_view{});
    if (notice == ServerNotice::RoomFull) {
      // A full room ends the client for good: the machine goes to `Closed` and schedules no
      // reconnect.
      apply(input::Terminal{socket}, now);
      return;
    }
    QEV_DEBUG(kLog).text("notice", signal::text(notice)).msg("server notice");
    emit(events::Notice{notice});
    return;
  }
  // Applied before the event is emitted, so that on the first frame `Connected` comes ahead of its
  // `Inbound`.
  apply(input::FrameReceived{socket}, now);
  emit(events::Inbound{std::move(envelope)});
}

}  // namespace

void spawn_driver(SignalingConfig config, const asio::any_io_executor& executor, DriverChannels channels) {
  auto driver = std::make_unique<Driver>(std::move(config), std::move(channels));
  // Driver and socket tasks share this strand, so their handlers do not overlap even if `executor`
  // runs on several threads.
  auto strand = asio::make_strand(executor);
  // The driver is passed as a parameter, so the coroutine frame owns it and destroys it when `run`
  // ends. The lambda captures nothing and may go away earlier.
  auto body = [](std::unique_ptr<Driver> d) -> asio::awaitable<void> { co_await d->run(); };
  asio::co_spawn(strand, body(std::move(driver)), [](std::exception_ptr e) {
    if (e) {
      QEV_ERROR(kLog).msg("signaling driver ended by an unexpected fault");
    }
  });
}

}  // namespace qev::signal::impl
