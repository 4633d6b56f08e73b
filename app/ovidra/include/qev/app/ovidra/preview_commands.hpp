#pragma once
// The three preview commands of a capture's owner window: subscribe (asks for
// the camera and starts the preview's pipeline the first time), resize and
// next (one RGBA picture or a waiting hint per call).
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/ovidra/capture.hpp"
#include "qev/media/camera_backend.hpp"

namespace qev::app::ovidra {

inline constexpr std::string_view kPreviewOtherWindow =
    "Diese Ovidra-Vorschau gehört zu einem anderen oder beendeten Fenster.";
inline constexpr std::string_view kPreviewGone = "Diese Ovidra-Vorschau ist abgelaufen.";
inline constexpr std::string_view kCaptureOtherWindow =
    "Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster.";
inline constexpr std::string_view kPreviewNotReady =
    "Die Ovidra-Kameravorschau ist noch nicht bereit.";
inline constexpr std::string_view kCameraQuestionsNotReady =
    "Die Kamerafreigabe ist noch nicht bereit.";
inline constexpr std::string_view kPreviewStartFailed =
    "Die Ovidra-Kameravorschau konnte nicht gestartet werden.";

// Where the preview's camera comes from: managed by tests, else the
// platform's cameras (the test pattern while real devices are off).
struct OvidraCameraFactory {
  media::CameraBackendFactory open;
};

// The replies as JSON text, or the refusal.
boost::asio::awaitable<Result<std::string>> ovidra_preview_subscribe(
    surface::App& app, std::string window, std::string owner_token, std::uint64_t session_id,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps);
boost::asio::awaitable<Result<std::string>> ovidra_preview_resize(
    surface::App& app, std::string window, std::string owner_token, std::uint64_t session_id,
    std::uint32_t width, std::uint32_t height);
boost::asio::awaitable<Result<std::string>> ovidra_preview_next(surface::App& app,
                                                                std::string window,
                                                                std::string owner_token,
                                                                std::uint64_t session_id);

}  // namespace qev::app::ovidra
