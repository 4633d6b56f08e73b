#pragma once
// The frames state: one per process, shared by every thread. It holds the
// frame hub, the transports' settings and the WebSocket listener slot.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "qev/media/frame_hub.hpp"

namespace qev::app::frames {

enum class Renderer : std::uint8_t { Webgl2 = 0, Canvas2d = 1 };
enum class RendererReason : std::uint8_t {
  Hardware = 0,
  SoftwareGl = 1,
  UnknownGl = 2,
  EglFailed = 3,
  NotProbed = 4
};
enum class FrameTransport : std::uint8_t { ProtocolOnly = 0, WebSocketAllowed = 1 };
std::string_view text(Renderer r);
std::string_view text(RendererReason r);

struct TransportStart {
  Renderer renderer = Renderer::Webgl2;
  RendererReason reason = RendererReason::NotProbed;
  FrameTransport transport = FrameTransport::ProtocolOnly;
};
// Reads QEV_FRAME_TRANSPORT; every value gives the same start values, so the
// WebSocket transport is not offered (no value has been chosen to allow it).
TransportStart frame_transport_from_env();

class FrameTokens;
class FramesSocketServer;

struct WsOffer {
  std::string url;
  std::string token;
};

class FramesState {
 public:
  // `runtime` runs the pulls of the scheme and the WebSocket listener.
  FramesState(TransportStart start, std::shared_ptr<media::FrameHub> hub,
              boost::asio::any_io_executor runtime);
  ~FramesState();
  FramesState(const FramesState&) = delete;
  FramesState& operator=(const FramesState&) = delete;

  const std::shared_ptr<media::FrameHub>& hub() const { return hub_; }
  const std::shared_ptr<FrameTokens>& tokens() const { return tokens_; }
  const boost::asio::any_io_executor& runtime() const { return runtime_; }
  TransportStart settings() const { return start_; }

  // The JSON hello answer for a window; `software` is the page's sw flag.
  std::string hello(std::string_view window_label, bool software);
  // Starts the listener on first use; nothing when it cannot be started.
  std::optional<WsOffer> ws_offer(std::string_view window_label);

  // Long polls waiting at once are bounded; a request beyond the bound is refused.
  bool try_begin_pull();
  void end_pull();

 private:
  const TransportStart start_;
  const std::shared_ptr<media::FrameHub> hub_;
  const std::shared_ptr<FrameTokens> tokens_;
  const boost::asio::any_io_executor runtime_;
  std::mutex listener_mu_;
  std::unique_ptr<FramesSocketServer> listener_;
  std::atomic<std::uint32_t> pulls_{0};
};

inline constexpr std::uint32_t kMaxWaitingPulls = 64;

// The frames module's register step, before any window exists: the start
// values, a hub on a monotonic clock that starts now and an empty token table.
// The shell keeps the state once and registers the scheme with it.
std::shared_ptr<FramesState> make_frames_state(boost::asio::any_io_executor runtime);

}  // namespace qev::app::frames
