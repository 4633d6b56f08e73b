#pragma once
// Starting an Ovidra capture for a window and a request id: the request
// registered, the capture installed in the call service, the microphone
// permission, the media lease, the source, the recorder and its phases.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/ovidra/capture.hpp"
#include "qev/media/worker_microphone.hpp"

namespace qev::app::ovidra {

inline constexpr std::string_view kBadWindow = "Das Ovidra-Fenster ist ungültig.";
inline constexpr std::string_view kWindowClosed = "Das Ovidra-Fenster wurde bereits geschlossen.";
inline constexpr std::string_view kPermissionsNotReady =
    "Die Mikrofonfreigabe ist noch nicht bereit.";
inline constexpr std::string_view kMicrophoneDenied =
    "Qev braucht Mikrofon-Zugriff. Aktiviere ihn in den Windows-Einstellungen unter Datenschutz "
    "und "
    "Sicherheit > Mikrofon und versuch es erneut.";
inline constexpr std::string_view kSelectionChanged =
    "Die Mikrofon-Auswahl wurde während des Starts geändert. Bitte versuch es erneut.";

// The text of a recorder failure kind (0 to 5).
std::string_view recorder_failure_text(std::uint8_t kind);

// Where a capture's microphone comes from: managed by tests, else the
// desktop microphone (refused with kind 0 while real devices are off).
struct OvidraSourceFactory {
  std::function<std::unique_ptr<media::CaptureSource>()> open;
};

struct OvidraCaptureSession {
  std::uint64_t session_id = 0;
  std::optional<std::string> call_id;
  OvidraPermissions permissions;
  nlohmann::ordered_json to_json() const;
};

boost::asio::awaitable<Result<OvidraCaptureSession>> start_capture(
    surface::App& app, OvidraWindowOwner owner, std::string label, proto::Uuid request_id,
    std::shared_ptr<calls::Calls> calls);

// `ovidra_capture_start`.
boost::asio::awaitable<Result<OvidraCaptureSession>> ovidra_capture_start(surface::App& app,
                                                                          std::string owner_token,
                                                                          std::string request_id,
                                                                          std::string window);

}  // namespace qev::app::ovidra
