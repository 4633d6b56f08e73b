/*
 * Wraps a Beast WebSocket stream and turns its asynchronous operations into coroutines that hand
 * back error codes. A client goes through connect, tls_handshake and handshake; a server goes
 * through tls_handshake and read_request, whose parsed request stays in parser_ for the request_
 * calls, and then respond or accept. After the upgrade, messages pass through a buffer of their
 * own, apart from the HTTP one. A small shared state links close and read, so that a read started
 * during a close waits for it to end.
 */
#pragma once
// The one implementation of qev::ws::WebSocket, instantiated for plain TCP in
// websocket_plain.cpp and for TLS in websocket_tls.cpp only.
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qev/asio/websocket.hpp"

namespace qev::ws::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Operations complete with a tuple that begins with the error code instead of throwing, which is
// why each co_await below is unpacked with a structured binding.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class NextLayer>
class Stream final : public WebSocket {
 public:
  // Any layer other than the bare TCP stream counts as TLS. The branches on it must be if
  // constexpr, since a TCP stream has no native_handle or async_handshake to compile against.
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  // Takes an executor or a socket, followed by the TLS context for a TLS layer. closing_ needs the
  // executor of ws_, so ws_ has to stay declared before it.
  template <class... Args>
  explicit Stream(Args&&... args)
      : ws_(std::forward<Args>(args)...),
        closing_(std::make_shared<Closing>(ws_.get_executor())) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  ssl_st* tls_handle() override {
    if constexpr (kTls)
      return ws_.next_layer().native_handle();
    else
      return nullptr;
  }
  asio::ip::tcp::socket& socket() override { return tcp().socket(); }
  void expires_after(Duration limit) override { tcp().expires_after(limit); }
  // Beast's WebSocket stream has timeouts of its own, so a limit set for the TCP phase should be
  // lifted before the upgrade, or it goes on to cut off message traffic.
  void expires_never() override { tcp().expires_never(); }
  void close_socket() override { tcp().close(); }

  asio::awaitable<ErrorCode> connect(const asio::ip::tcp::resolver::results_type& endpoints) override {
    auto [ec, ep] = co_await tcp().async_connect(endpoints, kTuple);
    (void)ep;
    co_return ec;
  }
  asio::awaitable<ErrorCode> connect(const asio::ip::tcp::endpoint& endpoint) override {
    auto [ec] = co_await tcp().async_connect(endpoint, kTuple);
    co_return ec;
  }
  // Comes after the TCP connection is up and before any HTTP is exchanged. Without TLS it
  // completes without suspending, so callers need no separate path.
  asio::awaitable<ErrorCode> tls_handshake(Side side) override {
    if constexpr (kTls) {
      auto [ec] = co_await ws_.next_layer().async_handshake(
          side == Side::Server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client, kTuple);
      co_return ec;
    } else {
      (void)side;
      co_return ErrorCode{};
    }
  }
  void set_upgrade_headers(UpgradeHeaders headers) override {
    // Beast runs this while it builds the upgrade request, so it must be set before handshake. The
    // erase comes first, so a User-Agent listed in the set survives; a name listed twice keeps its
    // last value.
    ws_.set_option(websocket::stream_base::decorator([h = std::move(headers)](websocket::request_type& req) {
      if (h.without_user_agent) req.erase(http::field::user_agent);
      for (const auto& [name, value] : h.set) req.set(name, value);
    }));
  }
  // The strings are taken by value so that they live in the coroutine frame until the handshake is
  // over.
  asio::awaitable<Upgrade> handshake(std::string host, std::string target) override {
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, host, target, kTuple);
    co_return Upgrade{ec, res.result_int()};
  }

  asio::awaitable<ErrorCode> read_request(RequestLimits limits) override {
    // A parser serves one message only, so each request gets a new one, with its limits set before
    // reading starts. Views from request_target and request_header point into the old parser and
    // end here.
    parser_.emplace();
    parser_->header_limit(limits.header_bytes);
    parser_->body_limit(limits.body_bytes);
    // Reads from the layer below the WebSocket, as the connection still speaks plain HTTP at this
    // point.
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer_, *parser_, kTuple);
    (void)n;
    co_return ec;
  }
  std::string_view request_target() const override {
    if (!parser_) return {};
    const auto t = parser_->get().target();
    return std::string_view(t.data(), t.size());
  }
  std::optional<std::string_view> request_header(std::string_view name) const override {
    if (!parser_) return std::nullopt;
    const auto& req = parser_->get();
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value());
  }
  bool request_is_upgrade() const override { return parser_ && websocket::is_upgrade(parser_->get()); }
  asio::awaitable<ErrorCode> respond(unsigned status, std::string_view content_type, std::string body) override {
    // Answers in the HTTP version of the request, or 1.1 (written as 11) when none was read.
    http::response<http::string_body> res{static_cast<http::status>(status),
                                          parser_ ? parser_->get().version() : 11u};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(false);
    // Derives the Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<ErrorCode> accept() override {
    // Beast is given the request already parsed, since read_request has taken it off the socket;
    // without one there is nothing to accept.
    if (!parser_) co_return ErrorCode(asio::error::invalid_argument);
    auto [ec] = co_await ws_.async_accept(parser_->get(), kTuple);
    co_return ec;
  }

  void read_message_max(std::size_t bytes) override { ws_.read_message_max(bytes); }
  void write_buffer_bytes(std::size_t bytes) override { ws_.write_buffer_bytes(bytes); }
  void auto_fragment(bool on) override { ws_.auto_fragment(on); }
  void set_timeouts(Timeouts t) override {
    // Replaces all three settings together, so a field left at its default removes that limit.
    ws_.set_option(websocket::stream_base::timeout{t.handshake, t.idle, t.keep_alive_pings});
  }
  // Beast calls this as it reads frames, so control frames are reported only while some operation
  // is reading. The payload is a view; a callback that keeps it must copy it.
  void on_control(std::function<void(Control, std::string_view)> f) override {
    ws_.control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view payload) {
      const Control c = kind == websocket::frame_type::ping   ? Control::Ping
                        : kind == websocket::frame_type::pong ? Control::Pong
                                                              : Control::Close;
      f(c, std::string_view(payload.data(), payload.size()));
    });
  }

  asio::awaitable<Message> read() override {
    // Beast's read, started while its close is under way with the peer's close
    // frame read in already and a control callback set, takes the two locks in
    // the close's opposite order: each then waits for the other for good. Such
    // a read would end aborted once the close is done, so it does that here.
    if (closing_->running) {
      // This copy keeps the timer alive if the stream is destroyed during the wait. Nothing after
      // the wait may touch a member, and the result is the same however the wait ends.
      auto closing = closing_;
      co_await closing->done.async_wait(kTuple);
      co_return Message{asio::error::operation_aborted, false, {}};
    }
    auto [ec, n] = co_await ws_.async_read(read_buffer_, kTuple);
    (void)n;
    Message m{ec, ws_.got_text(), {}};
    if (!ec) m.data = beast::buffers_to_string(read_buffer_.data());
    // Emptied after a failure too, so that part of a broken message can never appear at the front
    // of the next one.
    read_buffer_.consume(read_buffer_.size());
    co_return m;
  }
  asio::awaitable<ErrorCode> write(std::string_view data, bool text) override {
    // The text or binary mode is a setting of the stream, so it must be chosen before each write
    // starts.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<ErrorCode> ping(std::string payload) override {
    // A control frame carries at most 125 bytes, the capacity of ping_data; a longer payload
    // throws rather than returning an error code.
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
    co_return ec;
  }
  asio::awaitable<ErrorCode> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason why;
    why.code = code;
    // Cut to what a close frame can hold beside its 2-byte code: a reason of 200 bytes is sent as
    // its first 123.
    why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    // Held by the coroutine: a stream destroyed meanwhile ends the close aborted.
    auto closing = closing_;
    // Set before the first suspension, so a read started on the executor after this point already
    // sees it.
    closing->running = true;
    auto [ec] = co_await ws_.async_close(why, kTuple);
    closing->running = false;
    // Wakes a waiting read. Cancelling affects only waits already pending, so the flag is cleared
    // first; a later read then goes straight to Beast. Only the local copy is used after the wait,
    // as the stream may be gone.
    closing->done.cancel();
    co_return ec;
  }
  CloseInfo close_info() const override {
    const auto& r = ws_.reason();
    return CloseInfo{r.code, std::string(r.reason.data(), r.reason.size())};
  }

 private:
  // The same TCP stream lies at the bottom with and without TLS, so socket access and time limits
  // need no separate cases.
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;  // the HTTP request
  // Empty until read_request; kept afterwards because accept and respond still need the request.
  std::optional<http::request_parser<http::string_body>> parser_;
  beast::flat_buffer read_buffer_;
  // The timer serves as a signal, not a clock: its expiry is the largest time point, so a wait
  // ends only by cancellation.
  struct Closing {
    explicit Closing(const asio::any_io_executor& ex)
        : done(ex, asio::steady_timer::time_point::max()) {}
    bool running = false;     // a close is under way
    asio::steady_timer done;  // cancelled when it is
  };
  std::shared_ptr<Closing> closing_;
};

}  // namespace qev::ws::impl
