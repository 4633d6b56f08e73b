#pragma once
// One connection of the test server, written once for plain and TLS streams.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core.hpp"
#include "qev/log/log.hpp"
#include "qev/proto/text_checks.hpp"
#include "qev/signal/queue.hpp"
#include "send_queue.hpp"

namespace qev::signal_server::impl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr std::string_view kRelayLog = "qev_signal_server::relay";
inline constexpr std::size_t kMessageLimit = 262144;
inline constexpr auto kHandshakeLimit = std::chrono::seconds(10);
inline constexpr auto kQueueFullCode = websocket::close_code::policy_error;
inline constexpr std::string_view kQueueFullReason = "send queue full";

struct DialRequest {
  std::string room;
  std::string participant_id;
  std::string display_name;
};
// ".../room/<room>?participantId=..&displayName=.." with a valid room and participant id.
std::optional<DialRequest> parse_dial_target(std::string_view target);

// A participant id as the log shows it: its first characters only.
std::string short_participant(std::string_view id);

// Checks one text frame of a participant and routes it; returns an error text for the sender.
std::optional<std::string> route_frame(ServerCore& core, const DialRequest& who, const Peer* self,
                                       const std::string& text, bool& leave);

template <class NextLayer>
class Connection : public Peer, public Session, public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  using Ws = websocket::stream<NextLayer>;

  template <class... Args>
  Connection(std::shared_ptr<ServerCore> core, Args&&... args)
      : core_(std::move(core)),
        ws_(std::forward<Args>(args)...),
        wake_(std::make_shared<signal::WakeSignal>(ws_.get_executor())),
        queue_({core_->options.send_queue_frames, core_->options.send_queue_bytes}, wake_, core_->send_queue_peak),
        grace_(ws_.get_executor()) {}

  void deliver(std::string text) override {
    if (queue_.push(std::move(text)) == SendQueue::Pushed::Overflowed) on_queue_full();
  }
  void close_after(std::string text) override { queue_.push_close(std::move(text)); }
  void abort() override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      self->aborted_ = true;
      beast::get_lowest_layer(self->ws_).close();
      self->wake_->notify();
    });
  }

  Ws& ws() { return ws_; }

  // `secure_step` makes the server side of the TLS handshake (or nothing).
  template <class SecureStep>
  asio::awaitable<void> run(SecureStep secure_step) {
    auto self = this->shared_from_this();
    const Behaviour behaviour = core_->behaviour.load();
    auto& tcp = beast::get_lowest_layer(ws_);
    if (behaviour == Behaviour::NeverAnswer) {
      char sink[512];
      for (;;) {
        auto [ec, n] = co_await tcp.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || aborted_) co_return;
      }
    }
    tcp.expires_after(kHandshakeLimit);
    if (!co_await secure_step(*this)) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    if (behaviour == Behaviour::RefuseUpgrade) {
      co_await respond(static_cast<http::status>(core_->refuse_status.load()), req);
      co_return;
    }
    auto dial = parse_dial_target(req.target());
    if (!websocket::is_upgrade(req) || !dial) {
      co_await respond(http::status::bad_request, req);
      co_return;
    }
    tcp.expires_never();
    const std::string token(req["x-qev-resume-token"]);
    core_->record_upgrade(token);
    ws_.read_message_max(kMessageLimit);
    ws_.control_callback([core = core_.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++core->pings;
    });
    ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, std::chrono::seconds(60), false});
    auto [aec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec || aborted_) co_return;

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
    asio::co_spawn(ws_.get_executor(), write_loop(self), [](std::exception_ptr) {});
    co_await read_loop();
    if (admitted_) core_->rooms.remove(who_.room, who_.participant_id, this);
    aborted_ = true;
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
        .u64("close_code", static_cast<std::uint64_t>(kQueueFullCode))
        .msg("send queue full: connection closed");
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      if (self->aborted_) return;
      self->grace_.expires_after(self->core_->options.overflow_close_grace);
      self->grace_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->aborted_) return;
        self->aborted_ = true;
        beast::get_lowest_layer(self->ws_).close();
        self->wake_->notify();
      });
    });
  }

  asio::awaitable<void> respond(http::status status, const http::request<http::string_body>& req) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws_.next_layer(), res, asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(ws_).close();
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec || aborted_) co_return;
      if (admitted_ && ws_.got_text()) {
        const std::string text = beast::buffers_to_string(buffer.data());
        bool leave = false;
        if (auto error = route_frame(*core_, who_, this, text, leave)) deliver(error_frame(who_.room, *error));
        if (leave) {
          core_->rooms.remove(who_.room, who_.participant_id, this);
          admitted_ = false;
          close_after({});
        }
      }
      buffer.consume(buffer.size());
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      if (self->aborted_) co_return;
      auto out = self->queue_.pop();
      if (!out && self->queue_.overflowed()) {
        co_await self->ws_.async_close(websocket::close_reason(kQueueFullCode, kQueueFullReason),
                                       asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(self->ws_).close();
        co_return;
      }
      if (!out) {
        co_await self->wake_->wait();
        continue;
      }
      if (!out->text.empty()) {
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(out->text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      if (out->close) {
        co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(self->ws_).close();
        co_return;
      }
    }
  }

  std::shared_ptr<ServerCore> core_;
  Ws ws_;
  std::shared_ptr<signal::WakeSignal> wake_;
  SendQueue queue_;
  asio::steady_timer grace_;  // bounds the goodbye of an overflowed connection
  DialRequest who_;
  bool admitted_ = false;
  bool aborted_ = false;
};

}  // namespace qev::signal_server::impl
