// The loopback frame WebSocket: listener, handshake checks and the connection loop.
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/ws.hpp"

namespace qev::app::frames {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

namespace impl {

struct ListenerCore {
  ListenerCore(asio::any_io_executor ex, std::shared_ptr<media::FrameHub> h,
               std::shared_ptr<FrameTokens> t)
      : runtime(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        hub(std::move(h)),
        tokens(std::move(t)) {}
  asio::any_io_executor runtime;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<media::FrameHub> hub;
  std::shared_ptr<FrameTokens> tokens;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> connections{0};
  std::uint16_t port = 0;
};

}  // namespace impl

namespace {

constexpr auto kHandshakeLimit = 5s;
constexpr auto kFrameSlice = 500ms;
constexpr auto kIdlePause = 100ms;
constexpr std::size_t kInboxLimit = 8;
constexpr std::size_t kHeaderLimit = 8192;

// A wake-up between the two tasks of one connection (both on its strand).
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit) {
    if (!pending_) {
      timer_.expires_after(limit);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

struct Incoming {
  enum Kind { Command, End } kind = End;
  SocketCommand command = SocketUnusable{};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<impl::ListenerCore> core)
      : ws_(std::move(socket)),
        core_(std::move(core)),
        inbox_signal_(ws_.get_executor()),
        room_signal_(ws_.get_executor()) {}
  ~Connection() { core_->connections.fetch_sub(1); }

  asio::any_io_executor executor() { return ws_.get_executor(); }

  asio::awaitable<void> run() {
    auto owner = co_await handshake();
    if (!owner) co_return;
    owner_ = std::move(*owner);
    asio::co_spawn(ws_.get_executor(), read_loop(shared_from_this()), [](std::exception_ptr) {});
    co_await serve();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  asio::awaitable<std::optional<std::string>> handshake() {
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    tcp_stream.expires_after(kHandshakeLimit);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [rec, rn] =
        co_await http::async_read(tcp_stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::nullopt;
    const auto& req = parser.get();
    const std::string_view target = req.target();
    const auto q = target.find('?');
    auto header = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end() || !is_visible_ascii(it->value())) return std::nullopt;
      return std::string_view(it->value());
    };
    auto owner = check_socket_request(
        core_->tokens->snapshot(), core_->port, target.substr(0, q),
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1),
        header(http::field::origin), header(http::field::host));
    if (!owner) {
      http::response<http::empty_body> res{static_cast<http::status>(owner.error()), req.version()};
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(tcp_stream, res, asio::as_tuple(asio::use_awaitable));
      co_return std::nullopt;
    }
    tcp_stream.expires_never();
    ws_.set_option(
        websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxSocketMessage);
    auto [aec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return std::nullopt;
    co_return std::move(owner).value();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      // A page that sends faster than the loop takes is held back, not buffered.
      if (self->inbox_.size() >= kInboxLimit) {
        co_await self->room_signal_.wait(1h);
        continue;
      }
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->push(Incoming{Incoming::End});
        co_return;
      }
      SocketCommand command = SocketUnusable{};
      if (self->ws_.got_text())
        command = parse_socket_command(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      const bool unusable = std::holds_alternative<SocketUnusable>(command);
      self->push(Incoming{Incoming::Command, command});
      if (unusable) co_return;
    }
  }

  void push(Incoming in) {
    inbox_.push_back(std::move(in));
    inbox_signal_.notify();
  }

  asio::awaitable<void> close(websocket::close_reason reason) {
    co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  }

  // False when the connection ends.
  asio::awaitable<bool> take(const Incoming& in) {
    if (in.kind == Incoming::End) co_return false;
    if (const auto* bind = std::get_if<SocketBind>(&in.command)) {
      const auto owner = core_->hub->owner_of(bind->subscription);
      if (!owner || *owner != owner_) {
        co_await close({websocket::close_code::policy_error, "not your subscription"});
        co_return false;
      }
      bound_ = *bind;
      credit_ = 2;
      co_return true;
    }
    if (std::holds_alternative<SocketAck>(in.command)) {
      credit_ = std::min(credit_ + 1, 2u);
      co_return true;
    }
    co_await close({websocket::close_code::policy_error, "unknown message"});
    co_return false;
  }

  asio::awaitable<bool> deliver(WaitOutcome outcome) {
    switch (outcome.kind) {
      case WaitKind::Frame: {
        --credit_;
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(outcome.packet),
                                                asio::as_tuple(asio::use_awaitable));
        co_return !ec;
      }
      case WaitKind::Idle: {
        asio::steady_timer pause(ws_.get_executor(), kIdlePause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
      }
      case WaitKind::Ended:
        co_await close({websocket::close_code::going_away, "subscription ended"});
        co_return false;
      case WaitKind::Pending:
        co_return true;
    }
    co_return true;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      if (core_->stop->load()) {
        co_await close(websocket::close_reason{});
        co_return;
      }
      if (!inbox_.empty()) {
        Incoming in = std::move(inbox_.front());
        inbox_.pop_front();
        room_signal_.notify();
        if (!co_await take(in)) co_return;
        continue;
      }
      if (bound_ && credit_ > 0) {
        auto raced = co_await (
            wait_for_frame(core_->hub, bound_->subscription, bound_->format, kFrameSlice) ||
            inbox_signal_.wait(1h));
        if (raced.index() == 0 && !co_await deliver(std::move(std::get<0>(raced)))) co_return;
      } else {
        co_await inbox_signal_.wait(kFrameSlice);  // looks at the stop flag at least this often
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<impl::ListenerCore> core_;
  std::string owner_;
  std::optional<SocketBind> bound_;
  unsigned credit_ = 2;
  std::deque<Incoming> inbox_;
  Signal inbox_signal_;
  Signal room_signal_;
};

asio::awaitable<void> accept_frame_sockets(std::shared_ptr<impl::ListenerCore> core) {
  while (!core->stop->load()) {
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::make_strand(core->runtime),
                                                             asio::as_tuple(asio::use_awaitable));
    if (core->stop->load()) break;
    if (ec) {
      // Accept errors are ignored; a short pause keeps a persistent one from spinning.
      asio::steady_timer pause(core->strand, 200ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    beast::error_code rec;
    const auto remote = socket.remote_endpoint(rec);
    if (rec || !remote.address().is_loopback() ||
        core->connections.load() >= kMaxSocketConnections) {
      socket.close(rec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), rec);
    core->connections.fetch_add(1);
    auto conn = std::make_shared<Connection>(std::move(socket), core);
    asio::co_spawn(conn->executor(), conn->run(), [conn](std::exception_ptr) {});
  }
  beast::error_code ignored;
  core->acceptor.close(ignored);
}

}  // namespace

FramesSocketServer::FramesSocketServer(std::shared_ptr<impl::ListenerCore> core)
    : core_(std::move(core)) {}

FramesSocketServer::~FramesSocketServer() {
  core_->stop->store(true);
  asio::post(core_->strand, [core = core_] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
  });
}

std::uint16_t FramesSocketServer::port() const {
  return core_->port;
}

std::string FramesSocketServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(core_->port) + "/f";
}

tavro::support::Result<std::unique_ptr<FramesSocketServer>, std::error_code> bind_frames_listener(
    asio::any_io_executor runtime, std::shared_ptr<media::FrameHub> hub,
    std::shared_ptr<FrameTokens> tokens) {
  auto core = std::make_shared<impl::ListenerCore>(runtime, std::move(hub), std::move(tokens));
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) core->port = core->acceptor.local_endpoint(ec).port();
  if (ec) {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    return tavro::support::err(std::error_code(ec.value(), std::system_category()));
  }
  asio::co_spawn(core->strand, accept_frame_sockets(core), [](std::exception_ptr) {});
  return std::make_unique<FramesSocketServer>(std::move(core));
}

}  // namespace qev::app::frames
