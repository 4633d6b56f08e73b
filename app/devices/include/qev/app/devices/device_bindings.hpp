#pragma once
// The device and permission commands of the pages, bound in the app's dispatch.
//
// The devices library: the platform audio backend of a call's audio routes; the call's two routes
// (a switch in four steps with a retried start and the old device restored; a generation lets a
// stop for release overtake it) on the route worker "qev-audio-route" (typed commands in batches,
// epochs; its join answers the final stop's report); the settings window's audio inventory (thread
// "qev-audio-inv", one listing per burst of change notices) and camera inventory (thread
// "qev-camera-inv", one listing a second, only changes published); the stored audio choices
// and the fallback of a vanished device to the system default (which `PULSE_SINK` and
// `PULSE_SOURCE` set), taken up again when it returns; the call camera (mode, mute, speaking
// signal, lease and permission decide the video switch and the pipeline's demand), lent to an
// Ovidra capture while it holds the call's media, with the `camera:background` entry while the
// background stage is unavailable. Microphone and camera permission questions are asked one at a
// time; capture stalls restart a direction behind its epoch. The app has no test-pattern camera of
// its own (`QEV_NO_REAL_DEVICES` also locks the windows).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/devices/call_camera.hpp"
#include "qev/app/devices/camera_calls.hpp"
#include "qev/app/devices/device_commands.hpp"
#include "qev/app/devices/permissions.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kPillNotReady = "Die Anrufansicht ist noch nicht bereit.";

// The pill window as `pill_select_camera` checks it; registered with the
// call window's other seams (app/sharing).
class PillCallView {
 public:
  virtual ~PillCallView() = default;
  // The participant id of the call the pill window `instance` shows, when
  // the window is that instance, shows the running call and is fully shown
  // (surface and policy `full`); none for a stale request. Takes the pill's
  // lock, never the Calls lock.
  virtual boost::asio::awaitable<std::optional<std::string>> expected_call(
      std::string instance) = 0;
};

// The camera mode of the running call, under the Calls lock the caller holds:
// "Es läuft kein Gespräch." without a call; auto and always save
// media.alwaysSendVideo before the camera takes the mode.
calls::Outcome set_call_camera_mode(surface::App& app, calls::CallState& call,
                                    forms::CameraMode mode);

// Registers the call devices and both permission states (the gate read from
// the environment once), then binds `select_device`, `set_camera_mode`,
// `request_permissions`, `system_access_status`, `share_select_camera`,
// `pill_select_camera` and the four
// `open_*_privacy_settings` commands.
// Each call gets a camera opened through `cameras` (none: the platform's
// cameras, the test pattern under QEV_NO_REAL_DEVICES).
void bind_device_commands(surface::App& app, commands::Dispatch& dispatch,
                          media::CameraBackendFactory cameras = nullptr);

}  // namespace qev::app::devices
