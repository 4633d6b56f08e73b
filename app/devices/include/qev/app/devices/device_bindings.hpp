#pragma once
// The device and permission commands of the pages, bound in the app's dispatch.
#include <memory>
#include <optional>

#include "qev/app/calls/calls.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/devices/call_camera.hpp"
#include "qev/app/devices/device_commands.hpp"
#include "qev/app/devices/permissions.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::devices {

// The devices of the running call; touched only under the call service's lock.
struct CallDevices {
  std::unique_ptr<CallCamera> camera;
  CallAudioPort audio;
};

struct MicrophoneQuestions : PermissionQuestions {
  using PermissionQuestions::PermissionQuestions;
};
struct CameraQuestions : PermissionQuestions {
  using PermissionQuestions::PermissionQuestions;
};

// The camera mode of the running call, under the Calls lock the caller holds:
// "Es läuft kein Gespräch." without a call; auto and always save
// media.alwaysSendVideo before the camera takes the mode.
calls::Outcome set_call_camera_mode(surface::App& app, const calls::CallState& call,
                                    forms::CameraMode mode);

// Registers the call devices and both permission states (the gate read from
// the environment once), then binds `select_device`, `set_camera_mode`,
// `request_permissions`, `system_access_status` and the four
// `open_*_privacy_settings` commands.
void bind_device_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::devices
