#pragma once
// The camera of each call: attached when the session starts (a pipeline
// thread bound to the session's camera source, the local preview and the
// call's video switch), its status task and permission question as tasks of
// the runtime, and its release at the end of the call. Everything here runs
// under the Calls lock.
#include <memory>

#include "qev/app/calls/calls.hpp"
#include "qev/app/devices/call_camera.hpp"
#include "qev/app/devices/device_commands.hpp"
#include "qev/app/devices/permissions.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/media/camera_control.hpp"

namespace qev::app::devices {

// The devices of the running call; touched only under the call service's lock.
struct CallDevices {
  std::unique_ptr<CallCamera> camera;
  // Raised for every attached camera and at its stop: the camera's tasks
  // compare it to tell their camera from a later one.
  std::uint64_t camera_serial = 0;
  bool question_running = false;  // the permission question's task slot
  CallAudioPort audio;
};

struct MicrophoneQuestions : PermissionQuestions {
  using PermissionQuestions::PermissionQuestions;
};
struct CameraQuestions : PermissionQuestions {
  using PermissionQuestions::PermissionQuestions;
};

// The pipeline's camera configuration of a call.
inline constexpr std::uint32_t kCallCameraWidth = 480, kCallCameraHeight = 360, kCallCameraFps = 20;

// Makes the call service attach a camera to every call; `open` opens the
// camera source of each pipeline (none: the platform's cameras, the test
// pattern under QEV_NO_REAL_DEVICES; the harness gives the pattern).
void install_call_camera(surface::App& app, const std::shared_ptr<calls::Calls>& calls,
                         media::CameraBackendFactory open);

// The start rule of the camera permission question: asks once when the
// call camera is active, not granted and no question runs.
void start_camera_question(surface::App& app, calls::CallState& state);

}  // namespace qev::app::devices
