// The socket task's body, the same for plain and TLS WebSockets: the stream
// itself is qev-asio's, so no Beast template is instantiated here.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_log.hpp"
#include "qev/asio/websocket.hpp"
#include "qev/log/log.hpp"
#include "socket.hpp"
#include "tls.hpp"

namespace qev::signal::impl {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMessageLimit = 262144;
constexpr std::size_t kWriteBuffer = 131072;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Conn {
  using Executor = asio::any_io_executor;

  // Without `tls`, a plain WebSocket.
  Conn(Executor strand, std::shared_ptr<SocketControl> ctl, SocketTaskInput input,
       std::shared_ptr<asio::ssl::context> tls)
      : tls_context(std::move(tls)),
        ws(tls_context ? ws::tls_websocket(strand, *tls_context) : ws::plain_websocket(strand)),
        resolver(strand),
        watchdog(strand),
        writer_wake(std::make_shared<WakeSignal>(strand)),
        control(std::move(ctl)),
        in(std::move(input)) {
    in.writer.set_wake(writer_wake);
  }

  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream
  std::unique_ptr<ws::WebSocket> ws;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer watchdog;
  std::shared_ptr<WakeSignal> writer_wake;
  std::shared_ptr<SocketControl> control;
  SocketTaskInput in;

  // The dial and its time limit race once: whichever ends first decides, so an
  // expiry already queued when the upgrade completes cannot close the socket.
  enum class Handshake : std::uint8_t { Running, Done, TimedOut };

  bool finished = false;
  Handshake handshake = Handshake::Running;
  bool ping_due = false;
  Instant last_activity{};
  Instant next_ping{};
  std::optional<Instant> write_deadline;

  void emit(decltype(SocketEvent::what) what) {
    if (!control->cancelled()) in.events.push(SocketEvent{in.socket_id, std::move(what)});
  }

  // Ends the task once: reports `reason` (none when cancelled or the writer
  // queue closed) and drops the connection without a close frame.
  void finish(std::optional<DisconnectReason> reason) {
    if (finished) return;
    finished = true;
    if (reason) emit(socket_event::Ended{*reason});
    break_off();
    watchdog.cancel();
    writer_wake->notify();
  }

  void break_off() {
    resolver.cancel();
    ws->close_socket();
  }
};

// After the upgrade: reads, writes, pings and the idle check until the socket ends.
asio::awaitable<void> read_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto m = co_await c->ws->read();
    if (c->finished) co_return;
    if (m.error) {
      c->finish(read_error_reason(m.error));
      co_return;
    }
    c->last_activity = Clock::now();
    if (m.text) c->emit(socket_event::Text{std::move(m.data)});
  }
}

asio::awaitable<void> watch_loop(std::shared_ptr<Conn> c, Duration ping, Duration idle) {
  for (;;) {
    if (c->finished) co_return;
    const Instant now = Clock::now();
    const Instant idle_at = c->last_activity + idle;
    if (now >= idle_at || (c->write_deadline && now >= *c->write_deadline)) {
      c->finish(DisconnectReason::of(DisconnectKind::Idle));
      co_return;
    }
    if (now >= c->next_ping) {
      // A late tick is not caught up: the next one comes a full interval later.
      c->ping_due = true;
      c->next_ping = now + ping;
      c->writer_wake->notify();
    }
    Instant wake_at = std::min(idle_at, c->next_ping);
    if (c->write_deadline) wake_at = std::min(wake_at, *c->write_deadline);
    c->watchdog.expires_at(wake_at);
    co_await c->watchdog.async_wait(kTuple);
  }
}

asio::awaitable<bool> timed_write(Conn& c, Duration limit, const std::string* text) {
  c.write_deadline = Clock::now() + limit;
  c.watchdog.cancel();  // re-arm for the write deadline
  boost::system::error_code ec;
  if (text)
    ec = co_await c.ws->write(*text, true);
  else
    ec = co_await c.ws->ping();
  c.write_deadline.reset();
  if (c.finished) co_return false;  // the watchdog ended it (Idle), or a cancel
  if (ec) {
    c.finish(DisconnectReason::of(DisconnectKind::Io));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_open(std::shared_ptr<Conn> c) {
  const Duration ping = c->in.policy.scaled(c->in.policy.ping_interval);
  const Duration idle = c->in.policy.scaled(c->in.policy.idle_timeout);
  auto& ws = *c->ws;
  ws.read_message_max(kMessageLimit);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.auto_fragment(false);
  ws.set_timeouts({});
  // Pings and pongs count as activity; the stream answers a ping itself.
  Conn* raw = c.get();
  ws.on_control([raw](ws::Control, std::string_view) { raw->last_activity = Clock::now(); });

  c->last_activity = Clock::now();
  c->next_ping = c->last_activity + ping;
  c->emit(socket_event::Opened{});

  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_loop(c), [](std::exception_ptr) {});
  asio::co_spawn(ex, watch_loop(c, ping, idle), [](std::exception_ptr) {});

  for (;;) {
    if (c->finished) break;
    if (c->ping_due) {
      c->ping_due = false;
      if (!co_await timed_write(*c, idle, nullptr)) break;
      continue;
    }
    if (auto item = c->in.writer.try_pop()) {
      if (item->expires_at && Clock::now() >= *item->expires_at) continue;
      if (!co_await timed_write(*c, idle, &item->text)) break;
      if (item->ack) c->emit(socket_event::Written{});
      continue;
    }
    if (c->in.writer.finished()) {
      c->finish(std::nullopt);  // the driver let go of this socket
      break;
    }
    co_await c->writer_wake->wait();
  }
}

// Resolves, connects, secures and upgrades; the reason of a failure, or none.
asio::awaitable<std::optional<DisconnectReason>> dial_steps(std::shared_ptr<Conn> c) {
  const auto& t = c->in.target;
  auto& ws = *c->ws;
  auto [rec, endpoints] = co_await c->resolver.async_resolve(t.host, std::to_string(t.port), kTuple);
  if (rec) co_return DisconnectReason::of(DisconnectKind::DialFailed);
  if (co_await ws.connect(endpoints)) co_return DisconnectReason::of(DisconnectKind::DialFailed);
  boost::system::error_code ignored;
  ws.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (ssl_st* tls = ws.tls_handle()) {
    if (!prepare_tls_connection(tls, t.host, t.host_kind != ServerUrl::HostKind::Name))
      co_return DisconnectReason::of(DisconnectKind::DialFailed);
    if (co_await ws.tls_handshake(ws::Side::Client)) co_return DisconnectReason::of(DisconnectKind::DialFailed);
  }

  ws.set_upgrade_headers({{{"x-qev-resume-token", c->in.resume_token.reveal()}}, true});
  const ws::Upgrade up = co_await ws.handshake(t.host_header, t.target);
  if (up.error) {
    if (c->handshake != Conn::Handshake::TimedOut && up.status != 0 && up.status != 101)
      co_return DisconnectReason::http(static_cast<std::uint16_t>(up.status));
    co_return DisconnectReason::of(DisconnectKind::DialFailed);
  }
  co_return std::nullopt;
}

asio::awaitable<void> handshake_limit(std::shared_ptr<Conn> conn, std::shared_ptr<asio::steady_timer> t) {
  auto [ec] = co_await t->async_wait(kTuple);
  if (!ec && !conn->finished && conn->handshake == Conn::Handshake::Running) {
    conn->handshake = Conn::Handshake::TimedOut;
    conn->break_off();
  }
}

// Connects, upgrades and runs the socket.
asio::awaitable<void> run_socket(std::shared_ptr<Conn> c) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::weak_ptr<Conn> weak = c;
    c->control->set_on_cancel(ex, [weak] {
      if (auto s = weak.lock()) s->finish(std::nullopt);
    });
  }
  if (c->control->cancelled()) co_return;

  // One limit for resolving, connecting, TLS and the upgrade together.
  auto guard = std::make_shared<asio::steady_timer>(ex);
  guard->expires_after(c->in.policy.scaled(c->in.policy.handshake_timeout));
  asio::co_spawn(ex, handshake_limit(c, guard), [](std::exception_ptr) {});

  std::optional<DisconnectReason> failure;
  try {
    // (No capturing lambda as a coroutine here: g++ 12 mishandles such temporaries.)
    failure = co_await dial_steps(c);
  } catch (const std::exception&) {
    guard->cancel();
    if (c->handshake == Conn::Handshake::Running) c->handshake = Conn::Handshake::Done;
    if (!c->finished) {
      QEV_WARN(kLog).u64("socket", c->in.socket_id).msg("the dial panicked: counted as a failed dial");
      c->finish(DisconnectReason::of(DisconnectKind::DialFailed));
    }
    co_return;
  }
  guard->cancel();
  if (c->finished) co_return;  // cancelled meanwhile
  if (c->handshake == Conn::Handshake::TimedOut) {
    c->finish(DisconnectReason::of(DisconnectKind::HandshakeTimeout));
    co_return;
  }
  c->handshake = Conn::Handshake::Done;
  if (failure) {
    c->finish(*failure);
    co_return;
  }
  co_await run_open(c);
}

}  // namespace

asio::awaitable<void> run_socket_task(std::shared_ptr<SocketControl> control, SocketTaskInput in) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::ssl::context> tls;
  if (in.target.secure) {
    auto settings = build_tls_settings(in.extra_anchors_pem ? std::span<const std::string>(*in.extra_anchors_pem)
                                                            : std::span<const std::string>());
    if (!settings) {
      QEV_WARN(kLog)
          .u64("socket", in.socket_id)
          .text("error", text(settings.error()))
          .msg("the TLS configuration could not be built: counted as a failed dial");
      if (!control->cancelled())
        in.events.push(SocketEvent{in.socket_id, socket_event::Ended{DisconnectReason::of(DisconnectKind::DialFailed)}});
      co_return;
    }
    tls = std::move(settings).value();
  }
  co_await run_socket(std::make_shared<Conn>(ex, std::move(control), std::move(in), std::move(tls)));
}

}  // namespace qev::signal::impl
