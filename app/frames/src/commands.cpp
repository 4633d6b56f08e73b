// frame_subscribe, frame_unsubscribe, frame_resize and the window-close hook.
#include "qev/app/frames/commands.hpp"

#include "qev/app/frames/ws.hpp"
#include "qev/log/log.hpp"

namespace qev::app::frames {

using tavro::support::err;
using tavro::support::Ok;

namespace {
// Callers get this same text for an id the hub does not know and for an id that another window
// owns, so a failed resize does not tell them whether the id exists.
constexpr std::string_view kNotYours = "Dieses Bild gehört zu einem anderen Fenster.";
}

nlohmann::json to_json(const FrameSubscription& s) {
  return nlohmann::json{{"id", s.id}};
}

// Each view points at a string literal, so it stays valid. The return after the switch covers a
// value outside the enumerators.
std::string_view frame_error_text(media::HubError e) {
  switch (e) {
    case media::HubError::InvalidSize:
      return "Die Bildgröße ist ungültig.";
    case media::HubError::TooManySubscriptions:
      return "Zu viele Bildabos.";
    case media::HubError::UnknownSubscription:
      return kNotYours;
  }
  return kNotYours;
}

tavro::support::Result<FrameSubscription, std::string> frame_subscribe(
    FramesState& state, std::string_view caller, std::string_view window_label,
    const media::FrameRole& role, Size size, std::uint32_t fps) {
  // A window subscribes only for itself. The check comes before the hub is asked, so a refused
  // call leaves no subscription behind.
  if (window_label != caller) return err(std::string(kNotYours));
  auto id = state.hub()->subscribe(
      media::SubscriptionRequest{std::string(window_label), role, size.width, size.height, fps});
  if (!id) return err(std::string(frame_error_text(id.error())));
  return FrameSubscription{*id};
}

tavro::support::Result<void, std::string> frame_unsubscribe(FramesState& state,
                                                            std::string_view caller,
                                                            std::uint32_t subscription) {
  const auto owner = state.hub()->owner_of(subscription);
  // An unknown id counts as done, so unsubscribing twice succeeds both times. frame_resize treats
  // the same case as an error, because there is nothing left to resize.
  if (!owner) return Ok{};
  if (*owner != caller) return err(std::string(kNotYours));
  state.hub()->unsubscribe(subscription);
  return Ok{};
}

tavro::support::Result<void, std::string> frame_resize(FramesState& state, std::string_view caller,
                                                       std::uint32_t subscription, Size size) {
  const auto owner = state.hub()->owner_of(subscription);
  if (!owner || *owner != caller) return err(std::string(kNotYours));
  auto r = state.hub()->resize(subscription, size.width, size.height);
  if (!r) return err(std::string(frame_error_text(r.error())));
  return Ok{};
}

void frames_on_window_closed(FramesState& state, std::string_view window_label,
                             WindowEventKind event) {
  if (event != WindowEventKind::Destroyed) return;
  // Both clean-up steps go by the window's label: the token table drops its entry and the hub ends
  // the subscriptions made under that label.
  state.tokens()->forget_window(window_label);
  const std::size_t ended = state.hub()->unsubscribe_window(window_label);
  if (ended > 0) {
    QEV_DEBUG("qev::frames").u64("ended", ended).msg("a closed window ended its subscriptions");
  }
}

}  // namespace qev::app::frames
