// Starting and cancelling socket tasks.
#include "socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "client_log.hpp"
#include "qev/log/log.hpp"

namespace qev::signal::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The flag is set before the callback is taken. If no callback is registered yet, the task still
// sees the flag, since run_socket checks it right after registering. The callback is posted to the
// strand outside the lock, so it never runs in the caller or under mu_.
void SocketControl::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::function<void()> f;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mu_);
    f = std::move(on_cancel_);
    strand = strand_;
  }
  if (f) asio::post(strand, std::move(f));
}

void SocketControl::set_on_cancel(asio::any_io_executor strand, std::function<void()> f) {
  std::lock_guard lock(mu_);
  strand_ = std::move(strand);
  on_cancel_ = std::move(f);
}

// A TLS stream cut off without its closing message counts as closed by the peer, like a plain end
// of stream.
DisconnectReason read_error_reason(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return DisconnectReason::of(DisconnectKind::PeerClosed);
  return DisconnectReason::of(DisconnectKind::Io);
}

std::shared_ptr<SocketControl> spawn_socket_task(const asio::any_io_executor& executor, SocketTaskInput in) {
  auto control = std::make_shared<SocketControl>();
  auto strand = asio::make_strand(executor);
  // Copied first because in is moved into the task below, while the completion handler still needs
  // the number for its log line.
  const std::uint64_t id = in.socket_id;
  auto done = [id](std::exception_ptr e) {
    if (e) {
      QEV_ERROR(kLog).u64("socket", id).msg("socket task ended by an unexpected fault");
    }
  };
  asio::co_spawn(strand, run_socket_task(control, std::move(in)), done);
  return control;
}

}  // namespace qev::signal::impl
