// The server's thread, listener and connections. Beast reads the requests;
// answers are written as raw bytes so that a route can send what no
// well-behaved server would (odd lengths, stalls, bodies ended by closing).
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "qev/http_test_server/server.hpp"
#include "response.hpp"

namespace qev::http_test_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tavro::support::err;

namespace impl {

// State shared by the test's threads and the server's thread. The mutex guards the routes,
// requests and connection count; port and tls are set before the thread starts and only read
// afterwards.
struct Core {
  // Held by pointer so that stop() can destroy the context while the records stay readable. It is
  // declared before the acceptor, which needs it and so must be destroyed first.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<asio::ip::tcp::acceptor> acceptor{std::in_place, *io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<RequestRecord> requests;
  std::size_t connections = 0;

  // Returns a copy, so route() may replace the entry while an answer is still being sent from the
  // old one.
  std::optional<Route> find(const std::string& target) {
    std::lock_guard lock(mu);
    if (auto it = routes.find(target); it != routes.end()) return it->second;
    // "/a?x=1" without a route of its own falls back to "/a".
    if (auto it = routes.find(std::string_view(target).substr(0, target.find('?')));
        it != routes.end())
      return it->second;
    return std::nullopt;
  }
};

namespace {

constexpr std::size_t kPiece = 16384;

// Waits until the server stops.
asio::awaitable<void> stall() {
  // This timer never fires in practice; the waiting coroutine goes away when stop() destroys the
  // io_context.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Takes the bytes by value so that they live in the coroutine's frame until the write has
// finished. Errors come back as false, not as exceptions.
template <class Stream>
asio::awaitable<bool> send(Stream& stream, std::string bytes) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Sends one answer; false when the connection must end.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const Route& route) {
  if (route.stall_before_head) {
    co_await stall();
    co_return false;
  }
  const bool close_after = closes_after(route);
  std::string head = response_head(route, close_after);
  if (!co_await send(stream, std::move(head))) co_return false;
  const std::uint64_t size = body_size(route);
  // With a 10-byte body, a stall after 4 sends 4 bytes, and a stall after 50 sends all 10 and then
  // stalls.
  const std::uint64_t stop_at =
      route.stall_after_bytes ? std::min(*route.stall_after_bytes, size) : size;
  // A drip overrides the chunk size, so a chunked body then has one byte per chunk. With
  // chunk_size 0 the pieces are kPiece long: a body of 20000 bytes goes out as chunks of 16384 and
  // 3616.
  const std::size_t piece = route.drip ? 1
                            : route.framing == Framing::Chunked && route.chunk_size > 0
                                ? route.chunk_size
                                : kPiece;
  for (std::uint64_t offset = 0; offset < stop_at;) {
    if (route.drip && offset > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, *route.drip);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string bytes = body_piece(
        route, offset, static_cast<std::size_t>(std::min<std::uint64_t>(piece, stop_at - offset)));
    // Counted before the chunk frame is added, since the offset is in body bytes. The frame gives
    // the size in hexadecimal: 16 bytes are announced as "10".
    offset += bytes.size();
    if (route.framing == Framing::Chunked)
      bytes = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
    if (!co_await send(stream, std::move(bytes))) co_return false;
  }
  // Comes before the closing chunk, so a stalled chunked body stays visibly unfinished to the
  // client.
  if (route.stall_after_bytes) {
    co_await stall();
    co_return false;
  }
  if (route.framing == Framing::Chunked && !co_await send(stream, std::string("0\r\n\r\n")))
    co_return false;
  co_return !close_after;
}

// Answers the requests of one connection in turn, until a read fails or an answer calls for
// closing.
template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Core> core, Stream& stream) {
  // Outlives the parser of each request, because a read may already have taken in bytes of the
  // next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(65536);
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Covers the client closing as well as a request over the limits; the latter is neither
    // recorded nor answered.
    if (ec) co_return;
    const auto& req = parser.get();
    RequestRecord record{
        std::string(req.target()), {}, std::string(req.method_string()), req.body()};
    for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      // Recorded before answering, so a client that has its answer finds the request in the list,
      // and stalled requests count too. The lock is released before the next co_await.
      std::lock_guard lock(core->mu);
      core->requests.push_back(record);
    }
    // (Named, not a temporary: g++ 12 mishandles temporaries across co_await.)
    const Route route = core->find(record.target).value_or(Route::text(404, "not found"));
    if (!co_await answer(stream, route)) co_return;
  }
}

asio::awaitable<void> serve_plain(std::shared_ptr<Core> core, asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(core, stream);
  boost::system::error_code ignored;
  // Ends the sending side first, which marks the end of an UntilClose body. An error here only
  // means that the peer is already gone.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<void> serve_tls(std::shared_ptr<Core> core, asio::ip::tcp::socket socket) {
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *core->tls);
  // Keeps a client that connects but never finishes the handshake from holding the connection for
  // good.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Without this the handshake's deadline would also cut off stalls and slow drips.
  beast::get_lowest_layer(stream).expires_never();
  co_await serve_requests(core, stream);
  // close_notify, so that a body ended by closing reads as complete.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  // The wait for the peer's close_notify is bounded by the second set above; the socket is closed
  // whatever the outcome.
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(stream).close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    auto [ec, socket] = co_await core->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor means that the server is stopping; after other errors it goes on
      // accepting.
      if (!core->acceptor->is_open()) co_return;
      continue;
    }
    {
      // Counted before the TLS handshake, so connections whose handshake fails are included.
      std::lock_guard lock(core->mu);
      ++core->connections;
    }
    if (core->tls)
      asio::co_spawn(*core->io, serve_tls(core, std::move(socket)), asio::detached);
    else
      asio::co_spawn(*core->io, serve_plain(core, std::move(socket)), asio::detached);
  }
}

}  // namespace
}  // namespace impl

// The socket is already listening when this returns, so a client may connect at once. On failure
// no thread has been started.
tavro::support::Result<std::unique_ptr<HttpTestServer>, std::string> HttpTestServer::start(
    std::optional<TlsIdentity> tls) {
  auto core = std::make_unique<impl::Core>();
  boost::system::error_code ec;
  if (tls) {
    core->tls.emplace(asio::ssl::context::tls_server);
    core->tls->use_certificate_chain(asio::buffer(tls->certificate_chain_pem), ec);
    if (!ec)
      core->tls->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem, ec);
    if (ec) return err("TLS identity: " + ec.message());
  }
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  core->acceptor->open(at.protocol(), ec);
  if (!ec) core->acceptor->bind(at, ec);
  if (!ec) core->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("listen: " + ec.message());
  // Binding to port 0 lets the system choose, so the real port is read back here.
  core->port = core->acceptor->local_endpoint().port();
  return std::make_unique<HttpTestServer>(std::move(core));
}

HttpTestServer::HttpTestServer(std::unique_ptr<impl::Core> core) : core_(std::move(core)) {
  // The connections share the core through a handle that does not own it: the
  // core outlives its io_context's handlers, which stop() destroys first.
  std::shared_ptr<impl::Core> shared(core_.get(), [](impl::Core*) {});
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(*core_->io, impl::accept_loop(shared), asio::detached);
  core_->thread = std::thread([this] { core_->io->run(); });
}

HttpTestServer::~HttpTestServer() {
  stop();
}

// A second call returns early, as the thread is no longer joinable; the destructor relies on this
// after an explicit stop.
void HttpTestServer::stop() {
  if (!core_->thread.joinable()) return;
  // Posted, because the acceptor is in use on the server's thread and must not be closed from
  // another one.
  asio::post(*core_->io, [this] {
    boost::system::error_code ignored;
    core_->acceptor->close(ignored);
    core_->io->stop();
  });
  // The context may be destroyed only after run() has returned.
  core_->thread.join();
  // Destroying the pending handlers closes every connection.
  core_->acceptor.reset();
  core_->io.reset();
}

void HttpTestServer::route(std::string path, Route route) {
  std::lock_guard lock(core_->mu);
  // Replaces an earlier route for the same path, also while the server runs; the next request sees
  // the new one.
  core_->routes[std::move(path)] = std::move(route);
}

std::uint16_t HttpTestServer::port() const {
  return core_->port;
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", core_->tls ? "https" : "http", host, core_->port, path);
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(core_->mu);
  return core_->connections;
}

std::vector<RequestRecord> HttpTestServer::requests() const {
  std::lock_guard lock(core_->mu);
  return core_->requests;
}

// The query is cut from the recorded target, so "/a?x=1" counts for "/a". A path given with a
// query matches nothing.
std::size_t HttpTestServer::requests_to(std::string_view path) const {
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(
      std::count_if(core_->requests.begin(), core_->requests.end(), [&](const auto& r) {
        return std::string_view(r.target).substr(0, r.target.find('?')) == path;
      }));
}

}  // namespace qev::http_test_server
