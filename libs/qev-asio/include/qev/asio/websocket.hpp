#pragma once
// A WebSocket over plain TCP or TLS behind one non-template interface. Beast's
// stream templates (with TLS they take minutes to compile) are instantiated
// once, in this library, instead of in every file that speaks WebSocket:
// clients, servers and test programs all use this class.
//
// Boost.Asio (with TLS) and Boost.Beast are compiled once, in this library (target `qev_asio`,
// whose public definitions are their separate-compilation defines): a library or test that includes
// an Asio or Beast header lists `qev_asio` in its `DEPS`. A new WebSocket user then costs seconds,
// not minutes, of compiling.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace qev::ws {

using ErrorCode = boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;
// No limit, for `Timeouts`.
inline constexpr Duration kNoLimit = Duration::max();

enum class Control : std::uint8_t { Ping, Pong, Close };
enum class Side : std::uint8_t { Client, Server };

// One whole message, or the error that ended the read.
struct Message {
  ErrorCode error;
  bool text = false;
  std::string data;
};

// The answer to a client's upgrade request: its HTTP status (0 when none came).
struct Upgrade {
  ErrorCode error;
  unsigned status = 0;
};

struct CloseInfo {
  std::uint16_t code = 0;  // 0: the close frame had no status
  std::string reason;
};

// Headers a client adds to (or removes from) its upgrade request.
struct UpgradeHeaders {
  std::vector<std::pair<std::string, std::string>> set;
  bool without_user_agent = false;
};

// Bounds of the HTTP request a server reads before the upgrade (Beast's defaults).
struct RequestLimits {
  std::uint32_t header_bytes = 8192;
  std::uint64_t body_bytes = 1024 * 1024;
};

// Limits after the upgrade; see Beast's websocket::stream_base::timeout.
struct Timeouts {
  Duration handshake = kNoLimit;
  Duration idle = kNoLimit;
  bool keep_alive_pings = false;
};

// One connection. The usual Beast rules hold: at most one read and one write
// (ping and close count as writes) at a time, all on the stream's executor.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // The TLS connection's handle (to set the server name and checks before the
  // handshake), or null for plain TCP.
  virtual ssl_st* tls_handle() = 0;
  // The TCP socket underneath (options, shutdown, raw reads before the upgrade).
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // Time limit of the TCP operations (connect, TLS, the HTTP exchange).
  virtual void expires_after(Duration limit) = 0;
  virtual void expires_never() = 0;
  // Closes the TCP socket: every pending operation ends with an error.
  virtual void close_socket() = 0;

  // Client: connects to the first endpoint that answers, or to one endpoint.
  virtual boost::asio::awaitable<ErrorCode> connect(
      const boost::asio::ip::tcp::resolver::results_type& endpoints) = 0;
  virtual boost::asio::awaitable<ErrorCode> connect(
      const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  // The TLS handshake; plain TCP succeeds at once.
  virtual boost::asio::awaitable<ErrorCode> tls_handshake(Side side) = 0;
  virtual void set_upgrade_headers(UpgradeHeaders headers) = 0;
  virtual boost::asio::awaitable<Upgrade> handshake(std::string host, std::string target) = 0;

  // Server: reads the HTTP request, which the calls below look at, then
  // answers it with a plain HTTP response or accepts the upgrade.
  virtual boost::asio::awaitable<ErrorCode> read_request(RequestLimits limits) = 0;
  virtual std::string_view request_target() const = 0;
  virtual std::optional<std::string_view> request_header(std::string_view name) const = 0;
  virtual bool request_is_upgrade() const = 0;
  // "Connection: close"; a Content-Type only with a non-empty `content_type`.
  virtual boost::asio::awaitable<ErrorCode> respond(unsigned status, std::string_view content_type,
                                                    std::string body) = 0;
  virtual boost::asio::awaitable<ErrorCode> accept() = 0;

  // After (or before) the upgrade.
  virtual void read_message_max(std::size_t bytes) = 0;
  virtual void write_buffer_bytes(std::size_t bytes) = 0;
  virtual void auto_fragment(bool on) = 0;
  virtual void set_timeouts(Timeouts t) = 0;
  // Called for every control frame received, with its payload (Beast answers pings itself).
  virtual void on_control(std::function<void(Control, std::string_view)> f) = 0;

  virtual boost::asio::awaitable<Message> read() = 0;
  // `data` must stay valid until the write completes.
  virtual boost::asio::awaitable<ErrorCode> write(std::string_view data, bool text) = 0;
  virtual boost::asio::awaitable<ErrorCode> ping(std::string payload = {}) = 0;
  // A close frame (`code` 0: without status), then waits for the peer's.
  virtual boost::asio::awaitable<ErrorCode> close(std::uint16_t code, std::string reason = {}) = 0;
  // What the peer's close frame said.
  virtual CloseInfo close_info() const = 0;
};

// A stream not yet connected (a client), or on a connected or merely opened
// socket. The TLS context must outlive the stream.
std::unique_ptr<WebSocket> plain_websocket(boost::asio::any_io_executor executor);
std::unique_ptr<WebSocket> plain_websocket(boost::asio::ip::tcp::socket socket);
std::unique_ptr<WebSocket> tls_websocket(boost::asio::any_io_executor executor,
                                         boost::asio::ssl::context& tls);
std::unique_ptr<WebSocket> tls_websocket(boost::asio::ip::tcp::socket socket,
                                         boost::asio::ssl::context& tls);

// The standard reason phrase of an HTTP status ("Forbidden").
std::string_view reason_phrase(unsigned status);

// Runs one operation to its end on `io` (for blocking test clients and
// servers that own their io_context, and for blocking callers with a private
// one); rethrows what it threw. `T` need not be default-constructible.
template <class T>
T run_blocking(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> task, std::optional<T>* into) -> boost::asio::awaitable<void> {
        into->emplace(co_await std::move(task));
      }(std::move(op), &out),
      [&](std::exception_ptr e) { fault = e; });
  io.restart();
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace qev::ws
