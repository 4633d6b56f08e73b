// The frames state and its hello answer.
#include "qev/app/frames/state.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "qev/app/frames/ws.hpp"

namespace qev::app::frames {

std::string_view text(Renderer r) {
  switch (r) {
    case Renderer::Webgl2:
      return "webgl2";
    case Renderer::Canvas2d:
      return "canvas2d";
  }
  return "webgl2";
}

std::string_view text(RendererReason r) {
  switch (r) {
    case RendererReason::Hardware:
      return "hardware";
    case RendererReason::SoftwareGl:
      return "software-gl";
    case RendererReason::UnknownGl:
      return "unknown-gl";
    case RendererReason::EglFailed:
      return "egl-failed";
    case RendererReason::NotProbed:
      return "not-probed";
  }
  return "not-probed";
}

TransportStart frame_transport_from_env() {
  // Read, but no value has been chosen to allow the WebSocket yet: every value
  // gives the start values.
  [[maybe_unused]] const char* value = std::getenv("QEV_FRAME_TRANSPORT");
  return TransportStart{};
}

// The token table is made here and shared with the listener, so tokens issued later are visible to
// it.
FramesState::FramesState(TransportStart start, std::shared_ptr<media::FrameHub> hub,
                         boost::asio::any_io_executor runtime)
    : start_(start),
      hub_(std::move(hub)),
      tokens_(std::make_shared<FrameTokens>()),
      runtime_(std::move(runtime)) {}

// Defined here because the header only declares FramesSocketServer, and destroying the unique_ptr
// needs the complete type.
FramesState::~FramesState() = default;

std::optional<WsOffer> FramesState::ws_offer(std::string_view window_label) {
  // The lock is held while the listener is being bound, so two windows asking at the same time
  // cannot start two listeners.
  std::lock_guard lock(listener_mu_);
  if (!listener_) {
    auto server = bind_frames_listener(runtime_, hub_, tokens_);
    if (!server) return std::nullopt;  // the next hello tries again
    listener_ = std::move(server).value();
  }
  return WsOffer{listener_->url(), tokens_->issue(window_label)};
}

std::string FramesState::hello(std::string_view window_label, bool software) {
  nlohmann::json ws = nullptr;
  // ws stays null unless the page reports software rendering, the settings allow the WebSocket and
  // the listener runs. A failed listener does not fail the hello; the page still gets the protocol
  // transport.
  if (software && start_.transport == FrameTransport::WebSocketAllowed) {
    if (auto offer = ws_offer(window_label)) ws = {{"token", offer->token}, {"url", offer->url}};
  }
  // nlohmann::json keeps object keys sorted, the order the answer is written in.
  const nlohmann::json answer = {{"eglFailed", start_.reason == RendererReason::EglFailed},
                                 {"reason", text(start_.reason)},
                                 {"renderer", text(start_.renderer)},
                                 {"transport", "protocol"},
                                 {"v", 1},
                                 {"ws", ws}};
  return answer.dump();
}

std::shared_ptr<FramesState> make_frames_state(boost::asio::any_io_executor runtime) {
  return std::make_shared<FramesState>(
      frame_transport_from_env(), std::make_shared<media::FrameHub>(media::make_steady_clock()),
      std::move(runtime));
}

// Reserves a place only if one is free; every true result must be matched by one end_pull, which
// PullSlot takes care of.
bool FramesState::try_begin_pull() {
  std::uint32_t n = pulls_.load();
  do {
    // Checked again after each failed exchange, which reloads n. If two threads both see 63, one
    // stores 64 and the other then reads 64 and is refused, so the count never passes the bound.
    if (n >= kMaxWaitingPulls) return false;
  } while (!pulls_.compare_exchange_weak(n, n + 1));
  return true;
}

void FramesState::end_pull() {
  // The count is unsigned: an extra call at zero would wrap to 4294967295, and every later pull
  // would be refused.
  pulls_.fetch_sub(1);
}

}  // namespace qev::app::frames
