#pragma once
// The socket task's body, written once for plain and TLS WebSockets and
// instantiated in one file each (Beast with TLS is slow to compile).
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qev/log/log.hpp"
#include "socket.hpp"

namespace qev::signal::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::string_view kLog = "qev_signal::client";
inline constexpr std::size_t kMessageLimit = 262144;
inline constexpr std::size_t kWriteBuffer = 131072;

template <class WsStream>
struct Conn {
  using Executor = asio::any_io_executor;

  template <class... StreamArgs>
  Conn(Executor strand, std::shared_ptr<SocketControl> ctl, SocketTaskInput input, StreamArgs&&... args)
      : ws(strand, std::forward<StreamArgs>(args)...),
        resolver(strand),
        watchdog(strand),
        writer_wake(std::make_shared<WakeSignal>(strand)),
        control(std::move(ctl)),
        in(std::move(input)) {
    in.writer.set_wake(writer_wake);
  }

  WsStream ws;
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
    beast::get_lowest_layer(ws).close();
  }
};

// After the upgrade: reads, writes, pings and the idle check until the socket ends.
template <class WsStream>
asio::awaitable<void> read_loop(std::shared_ptr<Conn<WsStream>> c) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (c->finished) co_return;
    if (ec) {
      c->finish(read_error_reason(ec));
      co_return;
    }
    c->last_activity = Clock::now();
    if (c->ws.got_text()) c->emit(socket_event::Text{beast::buffers_to_string(buffer.data())});
    buffer.consume(buffer.size());
  }
}

template <class WsStream>
asio::awaitable<void> watch_loop(std::shared_ptr<Conn<WsStream>> c, Duration ping, Duration idle) {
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
    co_await c->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <class WsStream>
asio::awaitable<bool> timed_write(Conn<WsStream>& c, Duration limit, const std::string* text) {
  c.write_deadline = Clock::now() + limit;
  c.watchdog.cancel();  // re-arm for the write deadline
  boost::system::error_code ec;
  if (text) {
    c.ws.text(true);
    std::tie(ec, std::ignore) =
        co_await c.ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec) = co_await c.ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  }
  c.write_deadline.reset();
  if (c.finished) co_return false;  // the watchdog ended it (Idle), or a cancel
  if (ec) {
    c.finish(DisconnectReason::of(DisconnectKind::Io));
    co_return false;
  }
  co_return true;
}

template <class WsStream>
asio::awaitable<void> run_open(std::shared_ptr<Conn<WsStream>> c) {
  const Duration ping = c->in.policy.scaled(c->in.policy.ping_interval);
  const Duration idle = c->in.policy.scaled(c->in.policy.idle_timeout);
  auto& ws = c->ws;
  ws.read_message_max(kMessageLimit);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Pings and pongs count as activity; Beast answers a ping itself.
  Conn<WsStream>* raw = c.get();
  ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->last_activity = Clock::now(); });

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
template <class WsStream, class SecureStep>
asio::awaitable<std::optional<DisconnectReason>> dial_steps(std::shared_ptr<Conn<WsStream>> c,
                                                            SecureStep& secure_step) {
  const auto& t = c->in.target;
  auto [rec, endpoints] = co_await c->resolver.async_resolve(
      t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return DisconnectReason::of(DisconnectKind::DialFailed);
  auto& tcp = beast::get_lowest_layer(c->ws);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return DisconnectReason::of(DisconnectKind::DialFailed);
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!co_await secure_step(*c)) co_return DisconnectReason::of(DisconnectKind::DialFailed);

  const std::string token = c->in.resume_token.reveal();
  c->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set("x-qev-resume-token", token);
  }));
  websocket::response_type res;
  auto [hec] = co_await c->ws.async_handshake(res, t.host_header, t.target,
                                              asio::as_tuple(asio::use_awaitable));
  if (hec) {
    const unsigned status = res.result_int();
    if (c->handshake != Conn<WsStream>::Handshake::TimedOut && status != 0 && status != 101)
      co_return DisconnectReason::http(static_cast<std::uint16_t>(status));
    co_return DisconnectReason::of(DisconnectKind::DialFailed);
  }
  co_return std::nullopt;
}

// Connects, upgrades and runs the socket; `secure_step` makes the TLS handshake (or nothing).
template <class WsStream, class SecureStep>
asio::awaitable<void> run_socket(std::shared_ptr<Conn<WsStream>> c, SecureStep secure_step) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::weak_ptr<Conn<WsStream>> weak = c;
    c->control->set_on_cancel(ex, [weak] {
      if (auto s = weak.lock()) s->finish(std::nullopt);
    });
  }
  if (c->control->cancelled()) co_return;

  // One limit for resolving, connecting, TLS and the upgrade together.
  auto guard = std::make_shared<asio::steady_timer>(ex);
  guard->expires_after(c->in.policy.scaled(c->in.policy.handshake_timeout));
  asio::co_spawn(ex, [](std::shared_ptr<Conn<WsStream>> conn, std::shared_ptr<asio::steady_timer> t)
                   -> asio::awaitable<void> {
                   auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
                   if (!ec && !conn->finished && conn->handshake == Conn<WsStream>::Handshake::Running) {
                     conn->handshake = Conn<WsStream>::Handshake::TimedOut;
                     conn->break_off();
                   }
                 }(c, guard),
                 [](std::exception_ptr) {});

  std::optional<DisconnectReason> failure;
  try {
    // (No capturing lambda as a coroutine here: g++ 12 mishandles such temporaries.)
    failure = co_await dial_steps(c, secure_step);
  } catch (const std::exception&) {
    guard->cancel();
    if (c->handshake == Conn<WsStream>::Handshake::Running) c->handshake = Conn<WsStream>::Handshake::Done;
    if (!c->finished) {
      QEV_WARN(kLog).u64("socket", c->in.socket_id).msg("the dial panicked: counted as a failed dial");
      c->finish(DisconnectReason::of(DisconnectKind::DialFailed));
    }
    co_return;
  }
  guard->cancel();
  if (c->finished) co_return;  // cancelled meanwhile
  if (c->handshake == Conn<WsStream>::Handshake::TimedOut) {
    c->finish(DisconnectReason::of(DisconnectKind::HandshakeTimeout));
    co_return;
  }
  c->handshake = Conn<WsStream>::Handshake::Done;
  if (failure) {
    c->finish(*failure);
    co_return;
  }
  co_await run_open(c);
}

}  // namespace qev::signal::impl
