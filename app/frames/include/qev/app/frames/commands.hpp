#pragma once
// The pages' frame commands and the frames module's window hook.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/app/frames/state.hpp"
#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::frames {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct FrameSubscription {
  std::uint32_t id = 0;
};
nlohmann::json to_json(const FrameSubscription& s);

// The German error text of a hub error.
std::string_view frame_error_text(media::HubError e);

// `caller` is the label of the window whose page called the command.
tavro::support::Result<FrameSubscription, std::string> frame_subscribe(
    FramesState& state, std::string_view caller, std::string_view window_label,
    const media::FrameRole& role, Size size, std::uint32_t fps);
tavro::support::Result<void, std::string> frame_unsubscribe(FramesState& state,
                                                            std::string_view caller,
                                                            std::uint32_t subscription);
tavro::support::Result<void, std::string> frame_resize(FramesState& state, std::string_view caller,
                                                       std::uint32_t subscription, Size size);

enum class WindowEventKind : std::uint8_t {
  Destroyed,
  CloseRequested,
  Focused,
  Moved,
  Resized,
  Other
};
// Ends a destroyed window's tokens and subscriptions; other events change nothing.
void frames_on_window_closed(FramesState& state, std::string_view window_label,
                             WindowEventKind event);

}  // namespace qev::app::frames
