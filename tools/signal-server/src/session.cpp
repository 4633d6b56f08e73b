// One connection of the test server, plain or TLS (qev-asio's WebSocket).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inbound_bound.hpp"
#include "qev/asio/websocket.hpp"
#include "qev/log/log.hpp"
#include "qev/signal/queue.hpp"
#include "send_queue.hpp"
#include "session.hpp"

namespace qev::signal_server::impl {

namespace {

constexpr std::size_t kMessageLimit = 262144;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::uint16_t kQueueFullCode = 1008;  // policy violation
constexpr std::string_view kQueueFullReason = "send queue full";
constexpr std::uint16_t kFloodCode = 1008;
constexpr std::string_view kFloodReason = "rate limit exceeded";

using Clock = std::chrono::steady_clock;

class Connection : public Peer, public Session, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, std::unique_ptr<ws::WebSocket> ws)
      : core_(std::move(core)),
        ws_(std::move(ws)),
        wake_(std::make_shared<signal::WakeSignal>(ws_->executor())),
        read_wake_(std::make_shared<signal::WakeSignal>(ws_->executor())),
        queue_({core_->options.send_queue_frames, core_->options.send_queue_bytes,
                core_->options.reader_stall},
               wake_, core_->send_queue_peak),
        bound_(core_->options.inbound, Clock::now()),
        grace_(ws_->executor()),
        pause_(ws_->executor()) {}

  void deliver(std::string text) override {
    if (queue_.push(std::move(text)) == SendQueue::Pushed::Overflowed) on_queue_full();
  }
  Delivery deliver_from(const std::string& text, const Sender& sender,
                        std::size_t senders) override {
    switch (queue_.push_from(text, sender, senders)) {
      case SendQueue::Pushed::Wait:
        return Delivery{true, queue_.stalled_at()};
      case SendQueue::Pushed::Overflowed:
        on_queue_full();
        break;
      case SendQueue::Pushed::Queued:
      case SendQueue::Pushed::Refused:
        break;
    }
    return {};
  }
  void close_after(std::string text) override { queue_.push_close(std::move(text)); }
  void abort() override {
    auto self = shared_from_this();
    asio::post(ws_->executor(), [self] {
      self->aborted_ = true;
      self->ws_->close_socket();
      self->wake_->notify();
      self->read_wake_->notify();
    });
  }

  asio::any_io_executor executor() { return ws_->executor(); }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    const Behaviour behaviour = core_->behaviour.load();
    auto& ws = *ws_;
    if (behaviour == Behaviour::NeverAnswer) {
      char sink[512];
      for (;;) {
        auto [ec, n] = co_await ws.socket().async_read_some(asio::buffer(sink),
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec || aborted_) co_return;
      }
    }
    ws.expires_after(kHandshakeLimit);
    if (co_await ws.tls_handshake(ws::Side::Server)) co_return;
    if (co_await ws.read_request({})) co_return;
    if (behaviour == Behaviour::RefuseUpgrade) {
      co_await respond(core_->refuse_status.load());
      co_return;
    }
    auto dial = parse_dial_target(ws.request_target());
    if (!ws.request_is_upgrade() || !dial) {
      co_await respond(400);
      co_return;
    }
    ws.expires_never();
    const std::string token(ws.request_header("x-qev-resume-token").value_or(std::string_view{}));
    core_->record_upgrade(token);
    ws.read_message_max(kMessageLimit);
    ws.on_control([core = core_.get()](ws::Control kind, std::string_view) {
      if (kind == ws::Control::Ping) ++core->pings;
    });
    // Without keep-alive pings Beast's idle limit counts from the upgrade, not
    // from the last frame: every connection would go after a minute, busy or not.
    ws.set_timeouts({kHandshakeLimit, core_->options.idle_timeout, true});
    if (co_await ws.accept() || aborted_) co_return;

    if (behaviour == Behaviour::SilentAfterUpgrade) {
      while (!aborted_) co_await wake_->wait();
      co_return;
    }
    who_ = *dial;
    switch (core_->rooms.admit(who_.room, who_.participant_id, token, self)) {
      case Admission::RoomFull:
        close_after(error_frame(who_.room, kRoomFull));
        break;
      case Admission::AlreadyConnected:
        close_after(error_frame(who_.room, kAlreadyConnected));
        break;
      case Admission::Admitted:
      case Admission::Resumed:
        admitted_ = true;
        break;
    }
    asio::co_spawn(ws.executor(), write_loop(self), [](std::exception_ptr) {});
    co_await read_loop();
    if (admitted_) core_->rooms.remove(who_.room, who_.participant_id, this);
    aborted_ = true;
    queue_.shut();  // senders waiting for room here let go
    grace_.cancel();
    wake_->notify();
  }

 private:
  // The writer closes with a code once its current write is done; a peer that
  // does not read at all never lets that write finish, so it is dropped after the grace.
  void on_queue_full() {
    QEV_WARN(kRelayLog)
        .text("participant", short_participant(who_.participant_id))
        .u64("frames", core_->options.send_queue_frames)
        .u64("bytes", core_->options.send_queue_bytes)
        .u64("close_code", kQueueFullCode)
        .msg("send queue full: connection closed");
    drop_after_grace();
  }

  // A peer going on sending (or not reading at all) never lets the goodbye finish.
  void drop_after_grace() {
    auto self = shared_from_this();
    asio::post(ws_->executor(), [self] {
      if (self->aborted_) return;
      self->grace_.expires_after(self->core_->options.overflow_close_grace);
      self->grace_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->aborted_) return;
        self->aborted_ = true;
        self->ws_->close_socket();
        self->wake_->notify();
        self->read_wake_->notify();
      });
    });
  }

  // Over its bound for too long: out of the room at once, then closed.
  void on_flooding() {
    QEV_WARN(kRelayLog)
        .text("participant", short_participant(who_.participant_id))
        .f64("frames_per_second", core_->options.inbound.frames_per_second)
        .f64("bytes_per_second", core_->options.inbound.bytes_per_second)
        .u64("close_code", kFloodCode)
        .msg("inbound rate bound exceeded: connection closed");
    if (admitted_) core_->rooms.remove(who_.room, who_.participant_id, this);
    admitted_ = false;
    queue_.close_now(kFloodCode, std::string(kFloodReason));
    drop_after_grace();
  }

  // Waits until `until`, or less when woken (by an abort or by room in an
  // addressee's queue); the caller looks again.
  asio::awaitable<void> pause(Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    pause_.expires_at(until);
    co_await (read_wake_->wait() || pause_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  // The frame goes to the addressees that held it back as soon as each takes
  // it; meanwhile this connection is not read.
  asio::awaitable<void> hand_over(const std::string& text, std::vector<Held>& held) {
    while (!held.empty() && !aborted_) {
      auto retry_by = Clock::time_point::max();
      std::erase_if(held, [&](const Held& h) {
        const Delivery d = h.peer->deliver_from(text, sender_, h.senders);
        if (d.held) retry_by = std::min(retry_by, d.retry_by);
        return !d.held;
      });
      if (!held.empty()) co_await pause(retry_by);
    }
  }

  asio::awaitable<void> respond(unsigned status) {
    co_await ws_->respond(status, "text/plain", std::string(ws::reason_phrase(status)) + "\n");
    ws_->close_socket();
  }

  asio::awaitable<void> read_loop() {
    std::vector<Held> held;
    for (;;) {
      boost::system::error_code ignored;
      if (ws_->socket().available(ignored) == 0) {
        const auto now = Clock::now();
        bound_.idle(now, core_->stalls.lost(now));
      }
      auto m = co_await ws_->read();
      if (m.error || aborted_) co_return;
      const auto now = Clock::now();
      const auto verdict = bound_.admit(m.data.size(), now, core_->stalls.lost(now));
      if (verdict.flooding) {
        on_flooding();
        // Not read any more: the goodbye drains what comes until the
        // flooder answers it, or the grace ends it.
        while (!aborted_ && !writer_done_) co_await read_wake_->wait();
        co_return;
      }
      while (!aborted_ && Clock::now() < verdict.ready_at) co_await pause(verdict.ready_at);
      if (aborted_) co_return;
      if (admitted_ && m.text) {
        bool leave = false;
        if (auto error = route_frame(*core_, who_, this, sender_, m.data, leave, held))
          deliver(error_frame(who_.room, *error));
        co_await hand_over(m.data, held);
        if (leave) {
          core_->rooms.remove(who_.room, who_.participant_id, this);
          admitted_ = false;
          close_after({});
        }
      }
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    co_await self->write_frames();
    self->writer_done_ = true;
    self->read_wake_->notify();
  }

  asio::awaitable<void> write_frames() {
    auto& ws = *ws_;
    for (;;) {
      if (aborted_) co_return;
      auto out = queue_.pop();
      if (!out && queue_.overflowed()) {
        co_await ws.close(kQueueFullCode, std::string(kQueueFullReason));
        ws.close_socket();
        co_return;
      }
      if (!out) {
        co_await wake_->wait();
        continue;
      }
      if (!out->text.empty()) {
        if (co_await ws.write(out->text, true)) co_return;
      }
      if (out->close) {
        co_await ws.close(out->code, out->reason);
        ws.close_socket();
        co_return;
      }
    }
  }

  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<ws::WebSocket> ws_;
  std::shared_ptr<signal::WakeSignal> wake_;  // the writer's
  // The reader's: an abort, the writer's end, room in an addressee's queue.
  std::shared_ptr<signal::WakeSignal> read_wake_;
  SendQueue queue_;
  InboundBound bound_;
  asio::steady_timer grace_;  // bounds the goodbye of a connection being closed
  asio::steady_timer pause_;  // the reader's waits
  Sender sender_{this, read_wake_};
  DialRequest who_;
  bool admitted_ = false;
  bool aborted_ = false;
  bool writer_done_ = false;
};

}  // namespace

void start_session(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  auto ws = core->tls ? ws::tls_websocket(std::move(socket), *core->tls)
                      : ws::plain_websocket(std::move(socket));
  auto conn = std::make_shared<Connection>(core, std::move(ws));
  core->track(conn);
  asio::co_spawn(
      conn->executor(),
      [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { co_await c->run(); }(conn),
      [](std::exception_ptr) {});
}

}  // namespace qev::signal_server::impl
