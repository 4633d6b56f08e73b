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

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/ws.hpp"
#include "qev/asio/websocket.hpp"

namespace qev::app::frames {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

namespace impl {

// What the server object, the accept loop and the connections share. They hold it by shared_ptr,
// so it outlives the server object while a connection is still winding down.
struct ListenerCore {
  ListenerCore(asio::any_io_executor ex, std::shared_ptr<media::FrameHub> h,
               std::shared_ptr<FrameTokens> t)
      : runtime(ex),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        hub(std::move(h)),
        tokens(std::move(t)) {}
  asio::any_io_executor runtime;
  // The acceptor is used on this strand once the loop runs; the closing posted by the server's
  // destructor goes there too and so cannot run at the same time as an accept.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<media::FrameHub> hub;
  std::shared_ptr<FrameTokens> tokens;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Raised in accept_frame_sockets just before a Connection is made and lowered in its destructor,
  // so sockets still in the handshake count as well.
  std::atomic<std::size_t> connections{0};
  // Set before the accept loop is spawned and read without a lock afterwards.
  std::uint16_t port = 0;
};

}  // namespace impl

namespace {

constexpr auto kHandshakeLimit = 5s;
constexpr auto kFrameSlice = 500ms;
constexpr auto kIdlePause = 100ms;
constexpr std::size_t kInboxLimit = 8;
constexpr std::uint32_t kHeaderLimit = 8192;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kPolicyViolation = 1008;

// A wake-up between the two tasks of one connection (both on its strand).
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  // The flag remembers a notify that comes while nobody waits; cancelling the timer alone would
  // lose it. Several notifies before a wait count as one.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Returns after a notify, at the limit or when cancelled, and does not say which, so callers
  // look at their own condition again. as_tuple turns the timer's cancellation into a value
  // instead of an exception.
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

// One entry of the inbox: a parsed message, or End once reading has failed or the peer has closed.
struct Incoming {
  enum Kind { Command, End } kind = End;
  SocketCommand command = SocketUnusable{};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Both signals take their executor from ws_, which therefore has to be declared before them.
  Connection(tcp::socket socket, std::shared_ptr<impl::ListenerCore> core)
      : ws_(ws::plain_websocket(std::move(socket))),
        core_(std::move(core)),
        inbox_signal_(ws_->executor()),
        room_signal_(ws_->executor()) {}
  ~Connection() { core_->connections.fetch_sub(1); }

  asio::any_io_executor executor() { return ws_->executor(); }

  // Handshake first, then reader and sender side by side on the connection's strand. Closing the
  // socket at the end makes a read still pending in read_loop fail, so that the reader finishes
  // and drops its share of the connection.
  asio::awaitable<void> run() {
    auto owner = co_await handshake();
    if (!owner) co_return;
    owner_ = std::move(*owner);
    asio::co_spawn(ws_->executor(), read_loop(shared_from_this()), [](std::exception_ptr) {});
    co_await serve();
    boost::system::error_code ignored;
    ws_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_->close_socket();
  }

 private:
  asio::awaitable<std::optional<std::string>> handshake() {
    auto& ws = *ws_;
    // A client that connects and stays silent is dropped after five seconds. The deadline is
    // lifted again before the accept, which has its own limit.
    ws.expires_after(kHandshakeLimit);
    // No body: an upgrade request that carries one is dropped.
    if (co_await ws.read_request({kHeaderLimit, 0})) co_return std::nullopt;
    const std::string_view target = ws.request_target();
    const auto q = target.find('?');
    // A value with other than visible ASCII characters counts as missing, which
    // check_socket_request answers with 403.
    auto header = [&](std::string_view name) -> std::optional<std::string_view> {
      auto value = ws.request_header(name);
      if (!value || !is_visible_ascii(*value)) return std::nullopt;
      return value;
    };
    // "/f?token=ab" splits into "/f" and "token=ab". Without a question mark substr(0, npos) is
    // the whole target and the query is empty, which ends in 403. The snapshot is a temporary, but
    // the owner comes back as a string of its own.
    auto owner = check_socket_request(
        core_->tokens->snapshot(), core_->port, target.substr(0, q),
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1),
        header("Origin"), header("Host"));
    if (!owner) {
      co_await ws.respond(static_cast<unsigned>(owner.error()), {}, {});
      co_return std::nullopt;
    }
    ws.expires_never();
    ws.set_timeouts({kHandshakeLimit, ws::kNoLimit, false});
    ws.read_message_max(kMaxSocketMessage);
    if (co_await ws.accept()) co_return std::nullopt;
    co_return std::move(owner).value();
  }

  // Static with the pointer by value, so the coroutine itself keeps the connection alive while it
  // is suspended.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      // A page that sends faster than the loop takes is held back, not buffered.
      if (self->inbox_.size() >= kInboxLimit) {
        co_await self->room_signal_.wait(1h);
        continue;
      }
      auto m = co_await self->ws_->read();
      if (m.error) {
        self->push(Incoming{Incoming::End});
        co_return;
      }
      // A binary message keeps this start value and is treated like an unknown text.
      SocketCommand command = SocketUnusable{};
      if (m.text) command = parse_socket_command(m.data);
      const bool unusable = std::holds_alternative<SocketUnusable>(command);
      // The unusable command is still queued before the reader stops, because serve() is the one
      // that sends the close frame for it.
      self->push(Incoming{Incoming::Command, command});
      if (unusable) co_return;
    }
  }

  void push(Incoming in) {
    inbox_.push_back(std::move(in));
    inbox_signal_.notify();
  }

  // `code` 0: a close frame without status.
  asio::awaitable<void> close(std::uint16_t code, std::string reason = {}) {
    co_await ws_->close(code, std::move(reason));
  }

  // False when the connection ends.
  asio::awaitable<bool> take(const Incoming& in) {
    if (in.kind == Incoming::End) co_return false;
    if (const auto* bind = std::get_if<SocketBind>(&in.command)) {
      // Owner and label are compared on every bind. An unknown id and another window's id get the
      // same close reason, so the page cannot tell them apart.
      const auto owner = core_->hub->owner_of(bind->subscription);
      if (!owner || *owner != owner_) {
        co_await close(kPolicyViolation, "not your subscription");
        co_return false;
      }
      // A new bind replaces the earlier one and starts with full credit, whatever was still
      // unacknowledged.
      bound_ = *bind;
      credit_ = 2;
      co_return true;
    }
    if (std::holds_alternative<SocketAck>(in.command)) {
      // Credit is how many more frames may go out without an ack. Surplus acks gain nothing: at 2
      // the result is min(3, 2) = 2.
      credit_ = std::min(credit_ + 1, 2u);
      co_return true;
    }
    co_await close(kPolicyViolation, "unknown message");
    co_return false;
  }

  asio::awaitable<bool> deliver(WaitOutcome outcome) {
    switch (outcome.kind) {
      case WaitKind::Frame: {
        // serve() calls this only with credit above zero, so the unsigned value cannot wrap. From
        // 2, two frames go out and then sending stops until an ack arrives.
        --credit_;
        const auto& p = outcome.packet;
        // The packet belongs to the by-value parameter in this coroutine's frame, so its bytes
        // stay valid while the write is suspended.
        const auto ec = co_await ws_->write(
            std::string_view(reinterpret_cast<const char*>(p.data()), p.size()), false);
        co_return !ec;
      }
      case WaitKind::Idle: {
        // Keeps serve() from spinning when the hub answers idle without waiting.
        asio::steady_timer pause(ws_->executor(), kIdlePause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
      }
      case WaitKind::Ended:
        co_await close(kGoingAway, "subscription ended");
        co_return false;
      case WaitKind::Pending:
        co_return true;
    }
    co_return true;
  }

  // The order of the checks matters: the stop flag first, then queued messages, then frames. A
  // bind or ack already received thus takes effect before the next frame is chosen.
  asio::awaitable<void> serve() {
    for (;;) {
      if (core_->stop->load()) {
        co_await close(0);
        co_return;
      }
      if (!inbox_.empty()) {
        Incoming in = std::move(inbox_.front());
        inbox_.pop_front();
        // The reader may be held back at the inbox limit; the free place has to be announced or it
        // would sleep on.
        room_signal_.notify();
        if (!co_await take(in)) co_return;
        continue;
      }
      if (bound_ && credit_ > 0) {
        // Whichever side finishes first cancels the other. Index 0 is the frame wait; index 1
        // means a message came in, and the next turn takes it from the inbox. The 500 ms slice
        // limits how long a frame wait can hide the stop flag.
        auto raced = co_await (
            wait_for_frame(core_->hub, bound_->subscription, bound_->format, kFrameSlice) ||
            inbox_signal_.wait(1h));
        if (raced.index() == 0 && !co_await deliver(std::move(std::get<0>(raced)))) co_return;
      } else {
        co_await inbox_signal_.wait(kFrameSlice);  // looks at the stop flag at least this often
      }
    }
  }

  std::unique_ptr<ws::WebSocket> ws_;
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
    // Every socket gets its own strand, so connections can run in parallel while the two tasks
    // within one never do.
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::make_strand(core->runtime),
                                                             asio::as_tuple(asio::use_awaitable));
    // Checked before the error: closing the acceptor on shutdown fails the accept, and that should
    // end the loop without the pause.
    if (core->stop->load()) break;
    if (ec) {
      // Accept errors are ignored; a short pause keeps a persistent one from spinning.
      asio::steady_timer pause(core->strand, 200ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code rec;
    const auto remote = socket.remote_endpoint(rec);
    // A peer that has already gone leaves no remote endpoint and is dropped here too.
    if (rec || !remote.address().is_loopback() ||
        core->connections.load() >= kMaxSocketConnections) {
      socket.close(rec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), rec);
    // Counted before the Connection exists, since its destructor subtracts one in any case.
    core->connections.fetch_add(1);
    auto conn = std::make_shared<Connection>(std::move(socket), core);
    // The handler's copy of conn keeps the object alive while run() works on its members.
    asio::co_spawn(conn->executor(), conn->run(), [conn](std::exception_ptr) {});
  }
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
}

}  // namespace

FramesSocketServer::FramesSocketServer(std::shared_ptr<impl::ListenerCore> core)
    : core_(std::move(core)) {}

// Returns without waiting. The flag is set first, so the accept loop sees it when the closed
// acceptor wakes it, and open connections find it in serve(). The posted handler owns core,
// because this object is gone by the time it runs.
FramesSocketServer::~FramesSocketServer() {
  core_->stop->store(true);
  asio::post(core_->strand, [core = core_] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
  });
}

std::uint16_t FramesSocketServer::port() const {
  return core_->port;
}

std::string FramesSocketServer::url() const {
  // The path has to match the one check_socket_request accepts.
  return "ws://127.0.0.1:" + std::to_string(core_->port) + "/f";
}

tavro::support::Result<std::unique_ptr<FramesSocketServer>, std::error_code> bind_frames_listener(
    asio::any_io_executor runtime, std::shared_ptr<media::FrameHub> hub,
    std::shared_ptr<FrameTokens> tokens) {
  auto core = std::make_shared<impl::ListenerCore>(runtime, std::move(hub), std::move(tokens));
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  core->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error.
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) core->port = core->acceptor.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    return tavro::support::err(std::error_code(ec.value(), std::system_category()));
  }
  // Spawned last, when the port is known, because the handshake compares the Host header with it.
  asio::co_spawn(core->strand, accept_frame_sockets(core), [](std::exception_ptr) {});
  return std::make_unique<FramesSocketServer>(std::move(core));
}

}  // namespace qev::app::frames
