// What a failed device switch becomes, with its diagnostics step.
#include "qev/log/diag.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::media {

// Turns the outcome of an audio device switch into step names, a numeric code, a debug text and
// finally the device error for the caller. The error function first logs the failing step, then
// picks the error kind, where the fate of the old device decides between a plain "busy" and a
// detailed text.
std::string_view text(SwitchStep step) {
  switch (step) {
    case SwitchStep::Stop: return "Stop";
    case SwitchStep::Set: return "Set";
    case SwitchStep::Init: return "Init";
    case SwitchStep::Start: return "Start";
  }
  return "Stop";
}

// A failed restore gives the number of the step it failed at; 4 and 5 stand for the outcomes
// without a step.
std::uint8_t OldDeviceOutcome::code() const {
  switch (kind) {
    case Kind::Failed: return static_cast<std::uint8_t>(failed_at);
    case Kind::NotNeeded: return 4;
    case Kind::Restored: return 5;
  }
  return 4;
}

std::string OldDeviceOutcome::debug_text() const {
  switch (kind) {
    case Kind::Failed: return "Failed(" + std::string(text(failed_at)) + ")";
    case Kind::NotNeeded: return "NotNeeded";
    case Kind::Restored: return "Restored";
  }
  return "NotNeeded";
}

core::DeviceError audio_switch_error_text(const AudioSwitchFailure& failure) {
  using K = AudioSwitchFailure::Kind;
  namespace st = log::diag::state;
  const auto step_state = [&]() -> std::string_view {
    switch (failure.kind) {
      case K::FailedStop: return st::failed_stop;
      case K::FailedSet: return st::failed_set;
      case K::FailedInit: return st::failed_init;
      case K::FailedStart: return st::failed_start;
      case K::NotListed: return st::not_listed;
      // Kinds without a state give an empty view, and nothing is logged for them.
      default: return {};
    }
  }();
  if (!step_state.empty()) {
    QEV_DIAG(Info, log::diag::area::audio, log::diag::event::switch_, step_state)
        .msg("audio switch step");
  }

  switch (failure.kind) {
    case K::FailedStop:
    case K::FailedSet:
    case K::FailedInit:
    case K::FailedStart: {
      if (failure.old_device.kind == OldDeviceOutcome::Kind::Restored)
        return {core::DeviceErrorKind::Busy, {}};
      // The cast needs the four failure kinds to have the same numbers as their steps. FailedInit
      // with an old device that failed at Start reads "switch failed at Init, old device:
      // Failed(Start)".
      const auto step = static_cast<SwitchStep>(static_cast<std::uint8_t>(failure.kind));
      return core::DeviceError::backend("switch failed at " + std::string(text(step)) +
                                        ", old device: " + failure.old_device.debug_text());
    }
    case K::NotListed:
    case K::NoTarget: return {core::DeviceErrorKind::NotFound, {}};
    case K::DirectoryUnavailable: return core::DeviceError::backend("MMDevice directory unavailable");
    case K::Cancelled: return core::DeviceError::backend("cancelled");
  }
  return {core::DeviceErrorKind::NotFound, {}};
}

}  // namespace qev::media
