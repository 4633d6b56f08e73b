#pragma once
// The loopback WebSocket frame transport: a listener on 127.0.0.1 that pushes
// the frame packets of a bound subscription as binary messages, paced by the
// page's acknowledgements.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::frames {

// Token -> window label. A token is 32 lower-case hex characters from 16
// secure random bytes; a window has at most one.
class FrameTokens {
 public:
  std::string issue(std::string_view window_label);
  void forget_window(std::string_view window_label);
  std::map<std::string, std::string, std::less<>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> tokens_;
};

namespace impl {
struct ListenerCore;
}

// The running listener; dropping it stops the accept loop and every connection.
class FramesSocketServer {
 public:
  explicit FramesSocketServer(std::shared_ptr<impl::ListenerCore> core);
  ~FramesSocketServer();
  FramesSocketServer(const FramesSocketServer&) = delete;
  FramesSocketServer& operator=(const FramesSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/f"
  std::string url() const;

 private:
  std::shared_ptr<impl::ListenerCore> core_;
};

tavro::support::Result<std::unique_ptr<FramesSocketServer>, std::error_code> bind_frames_listener(
    boost::asio::any_io_executor runtime, std::shared_ptr<media::FrameHub> hub,
    std::shared_ptr<FrameTokens> tokens);

// The upgrade request's checks: the owner's window label, or the refusal status (404 or 403).
tavro::support::Result<std::string, std::uint16_t> check_socket_request(
    const std::map<std::string, std::string, std::less<>>& tokens, std::uint16_t port,
    std::string_view path, std::string_view query, std::optional<std::string_view> origin,
    std::optional<std::string_view> host);

struct SocketBind {
  std::uint32_t subscription = 0;
  media::PacketFormat format = media::PacketFormat::I420;
};
struct SocketAck {};
struct SocketUnusable {};
using SocketCommand = std::variant<SocketBind, SocketAck, SocketUnusable>;
SocketCommand parse_socket_command(std::string_view text);

inline constexpr std::size_t kMaxSocketConnections = 32;
inline constexpr std::size_t kMaxSocketMessage = 256;

}  // namespace qev::app::frames
