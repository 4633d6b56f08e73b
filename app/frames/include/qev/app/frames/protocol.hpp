#pragma once
// The `qev-frames` URL scheme: hello and long-poll pulls of frame packets.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/frames/scheme.hpp"
#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::frames {

class FramesState;

inline constexpr std::string_view kFramesScheme = "qev-frames";
// The shell serves the application's pages from this scheme at host localhost.
inline constexpr std::string_view kPageAssetScheme = "qev-app";
// The three origins of our own pages; only they may use the frame transports.
inline constexpr std::array<std::string_view, 3> kPageOrigins{
    "qev-app://localhost", "http://qev.localhost", "https://qev.localhost"};
bool is_page_origin(std::string_view origin);
// Bytes 32 to 126 or tab only.
bool is_visible_ascii(std::string_view text);

inline constexpr std::chrono::milliseconds kMaxWait{2000};
inline constexpr std::chrono::milliseconds kDefaultWait{1000};

struct HelloRequest {
  bool software = false;
};
struct NextRequest {
  std::uint32_t subscription = 0;
  media::PacketFormat format = media::PacketFormat::I420;
  std::chrono::milliseconds wait = kDefaultWait;
};
using FrameRequest = std::variant<HelloRequest, NextRequest>;

enum class FrameRequestError : std::uint8_t { Method, Origin, Path, Query, NotOwner, Gone };
std::string_view text(FrameRequestError e);
std::uint16_t status_of(FrameRequestError e);

// Pure; `origin` is the header value when present and visible ASCII.
tavro::support::Result<FrameRequest, FrameRequestError> parse_frames_request(
    std::string_view method, std::optional<std::string_view> origin, std::string_view path,
    std::string_view query);
// A decimal u32 with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The headers every answer of the scheme carries.
void frame_response_headers(SchemeResponse& response, std::optional<std::string_view> origin);

enum class WaitKind : std::uint8_t { Frame, Idle, Ended, Pending };
struct WaitOutcome {
  WaitKind kind = WaitKind::Pending;
  std::vector<std::uint8_t> packet;  // with Frame
};

// The long-poll wait, shared by the scheme and the WebSocket transport.
boost::asio::awaitable<WaitOutcome> wait_for_frame(std::shared_ptr<media::FrameHub> hub,
                                                   std::uint32_t id, media::PacketFormat format,
                                                   std::chrono::nanoseconds wait);

// The scheme handler. Answers at once for hello and refusals; a frame request
// is answered by a task on the state's runtime.
void handle_frames_request(const std::shared_ptr<FramesState>& state, std::string_view window_label,
                           const SchemeRequest& request, Responder responder);

}  // namespace qev::app::frames
