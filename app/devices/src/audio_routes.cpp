/*
 * Opens, switches and stops the input and output devices and decides which device each direction
 * should use. AudioRoutes holds the selection and the applied device per direction, while
 * RouteCore holds the backend, the endpoint directory and a slot per direction. Each slot has a
 * generation counter: whoever wants to overtake a running switch raises it, and the switch
 * compares it between backend steps. An overtaken switch stops its direction and forgets the
 * current device, so the slot does not name a device that another caller meant to stop.
 */
#include "qev/app/devices/audio_routes.hpp"

#include <algorithm>

#include "qev/log/diag.hpp"
#include "qev/log/log.hpp"

namespace qev::app::devices {

namespace {

using Kind = media::AudioSwitchFailure::Kind;
using Outcome = media::OldDeviceOutcome;
using media::SwitchStep;

constexpr char kBackendDropTarget[] = "qev_media::audio::windows";

media::AudioSwitchFailure failure(Kind kind, Outcome old = {}) {
  return {kind, old};
}
// The cast needs both enums to give the same number to the same step; adding or reordering values
// in one must be matched in the other.
Kind kind_of(SwitchStep step) {
  return static_cast<Kind>(static_cast<std::uint8_t>(step));
}
Outcome failed_at(SwitchStep step) {
  return {Outcome::Kind::Failed, step};
}

// Stops the direction after a switch was overtaken.
SwitchResult stop_and_forget_route(RouteCore& core, AudioDirection d) {
  // The current device is forgotten just after a confirmed stop. If the stop fails, the slot keeps
  // naming the device that may still be running.
  if (!core.backend->stop(d)) return failure(Kind::FailedStop);
  core.set_current(d, std::nullopt);
  return failure(Kind::Cancelled);
}

std::string stop_error_text() {
  return media::audio_switch_error_text(failure(Kind::FailedStop)).text();
}

std::vector<AudioChoice> choices_for(const media::DeviceList& list, bool output) {
  std::vector<AudioChoice> out;
  for (auto& e : media::audio_device_choices(list, output))
    out.push_back({std::move(e.id), std::move(e.name)});
  return out;
}

}  // namespace

std::string_view route_name(AudioDirection d) {
  return d == AudioDirection::Input ? "Input" : "Output";
}
std::string_view sentinel_of(AudioDirection d) {
  return d == AudioDirection::Input ? media::kAudioInputSystemDefault
                                    : media::kAudioOutputSystemDefault;
}

bool RouteReport::has_issue(AudioDirection d) const {
  return std::any_of(issues.begin(), issues.end(),
                     [&](const RouteIssue& i) { return i.direction == d; });
}
bool RouteReport::switched_dir(AudioDirection d) const {
  return std::find(switched.begin(), switched.end(), d) != switched.end();
}

RouteCore::RouteCore(std::shared_ptr<AudioRouteBackend> b,
                     std::shared_ptr<media::AudioEndpointService> dir)
    : backend(std::move(b)), directory(std::move(dir)) {}

// Tries a last stop and release while the backend still exists; a destructor can return no error,
// so failures are logged.
RouteCore::~RouteCore() {
  for (const auto& u : unsafe_routes(*this)) {
    QEV_ERROR(kBackendDropTarget)
        .text("route", route_name(u.direction))
        .text("error", u.text)
        .msg("audio route did not stop before backend drop");
  }
}

std::optional<std::string> RouteCore::current(AudioDirection d) {
  auto& s = slot(d);
  std::lock_guard lock(s.mu);
  return s.current;
}

void RouteCore::set_current(AudioDirection d, std::optional<std::string> value) {
  auto& s = slot(d);
  std::lock_guard lock(s.mu);
  s.current = std::move(value);
}

// Test and write share one lock. Whoever raises the generation does so before calling set_current,
// so a late switch either sees the new number and stores nothing, or stores first and is then
// overwritten.
bool RouteCore::store_current_if(AudioDirection d, std::optional<std::string> value,
                                 std::uint64_t generation) {
  auto& s = slot(d);
  std::lock_guard lock(s.mu);
  if (s.generation.load() != generation) return false;
  s.current = std::move(value);
  return true;
}

// Turns an id into a position in the backend's own list, which need not match the directory's
// order. The id must occur exactly once in both lists: with backend ids a, b, c the id b gives 1,
// with a, b, b it gives none. Positions above 65535 are refused because the index has 16 bits.
DeviceIndex resolve_device_index(RouteCore& core, AudioDirection d, std::string_view id) {
  auto listed = core.directory->list_endpoints(d == AudioDirection::Output);
  if (!listed) return {std::nullopt, Kind::DirectoryUnavailable};
  const auto& eps = listed->endpoints;
  if (std::count_if(eps.begin(), eps.end(),
                    [&](const media::AudioEndpoint& e) { return e.id == id; }) != 1)
    return {};
  const auto ids = core.backend->device_ids(d);
  if (!ids) return {};
  const auto first = std::find(ids->begin(), ids->end(), id);
  if (first == ids->end() || std::find(first + 1, ids->end(), id) != ids->end()) return {};
  const auto k = static_cast<std::size_t>(first - ids->begin());
  if (k > 65535) return {};
  return {static_cast<std::uint16_t>(k), Kind::NotListed};
}

bool retry_audio_start(RouteCore& core, AudioDirection d, std::uint16_t index,
                       std::uint64_t generation) {
  auto& b = *core.backend;
  const auto same = [&] { return core.slot(d).generation.load() == generation; };
  // Goes through the whole cycle again, not just the start. The generation is tested before each
  // backend call, and the chain ends at the first failure.
  const bool ok = same() && b.stop(d) && same() && b.set_device(d, index) && same() && b.init(d) &&
                  same() && b.start(d);
  QEV_DIAG(Info, log::diag::area::audio, log::diag::event::switch_,
           ok ? log::diag::state::retry_ok : log::diag::state::retry_failed)
      .msg("audio start retried");
  return ok;
}

// Tries to bring the old device back after a switch failed at the given step. The result is a
// failure even when that works: its kind names the step that broke the switch, and the outcome
// tells how the old device fared.
SwitchResult restore_old_device(RouteCore& core, AudioDirection d, SwitchStep step,
                                const std::optional<std::string>& old, std::uint64_t generation) {
  auto& b = *core.backend;
  const auto changed = [&] { return core.slot(d).generation.load() != generation; };
  if (changed()) return stop_and_forget_route(core, d);
  std::optional<std::string> value;
  Outcome outcome;
  if (old) {
    const auto index = resolve_device_index(core, d, *old);
    // Being overtaken counts as a failed step here, which ends the chain; the store below then
    // notices the new generation and stops the direction.
    if (!index.index || changed() || !b.set_device(d, *index.index))
      outcome = failed_at(SwitchStep::Set);
    else if (changed() || !b.init(d))
      outcome = failed_at(SwitchStep::Init);
    else if (changed() || !b.start(d))
      outcome = failed_at(SwitchStep::Start);
    else {
      outcome = {Outcome::Kind::Restored, SwitchStep::Stop};
      value = old;
    }
  }
  // value is empty unless the old device is running again, so a failed restore also clears the
  // current device.
  if (core.store_current_if(d, value, generation)) return failure(kind_of(step), outcome);
  return stop_and_forget_route(core, d);
}

// Returns an empty result on success and the failure otherwise. One switch runs at a time per
// direction.
SwitchResult switch_route(RouteCore& core, AudioDirection d, const std::string& id) {
  auto& slot = core.slot(d);
  // Read before waiting for the mutex, so that a stop arriving during the wait cancels this switch
  // before it touches the device.
  const auto generation = slot.generation.load();
  std::lock_guard guard(slot.switch_mu);
  const auto changed = [&] { return slot.generation.load() != generation; };
  if (changed()) return failure(Kind::Cancelled);
  // Resolved before anything is stopped, so asking for an unknown device leaves the running one
  // alone.
  auto index = resolve_device_index(core, d, id);
  if (!index.index) return failure(index.failure);
  const auto old = core.current(d);
  auto& b = *core.backend;
  const bool stopped = b.stop(d);
  if (!stopped && !changed()) return failure(Kind::FailedStop);
  if (changed()) return stop_and_forget_route(core, d);
  const auto restore = [&](SwitchStep step) {
    return restore_old_device(core, d, step, old, generation);
  };
  // Resolved again because the list may have shifted during the stop. If c was at 2 in a, b, c and
  // b has since vanished, c is now at 1, and the old index would be wrong.
  index = resolve_device_index(core, d, id);
  if (!index.index) return restore(SwitchStep::Set);
  if (changed()) return stop_and_forget_route(core, d);
  if (!b.set_device(d, *index.index)) return restore(SwitchStep::Set);
  if (changed()) return stop_and_forget_route(core, d);
  if (!b.init(d)) return restore(SwitchStep::Init);
  if (changed()) return stop_and_forget_route(core, d);
  // A failed start gets one more full attempt before the old device is restored.
  if (!b.start(d) && !retry_audio_start(core, d, *index.index, generation))
    return restore(SwitchStep::Start);
  if (changed()) return stop_and_forget_route(core, d);
  // Closes the gap between the last check and the store: if the generation moved in between,
  // nothing is stored and the direction is stopped.
  if (core.store_current_if(d, id, generation)) return std::nullopt;
  return stop_and_forget_route(core, d);
}

std::vector<UnsafeRoute> unsafe_routes(RouteCore& core) {
  std::vector<UnsafeRoute> out;
  for (auto d : {AudioDirection::Input, AudioDirection::Output}) {
    // Raised before the stop, so a switch in progress sees that it was overtaken and does not
    // leave the device open.
    core.slot(d).generation.fetch_add(1);
    if (core.backend->stop(d))
      core.set_current(d, std::nullopt);
    else
      out.push_back({d, stop_error_text()});
  }
  // The backend is released just when both directions have stopped. A failed release cannot be
  // tied to one direction, so it is reported for both.
  if (out.empty() && !core.backend->release()) {
    out.push_back({AudioDirection::Input, "audio release unconfirmed"});
    out.push_back({AudioDirection::Output, "audio release unconfirmed"});
  }
  return out;
}

AudioRoutes::AudioRoutes(std::shared_ptr<RouteCore> core, std::string input_choice,
                         std::string output_choice)
    : core_(std::move(core)) {
  // Selected and reported start out equal, so the initial choice is not announced as a change.
  input_.selected = input_.reported = std::move(input_choice);
  output_.selected = output_.reported = std::move(output_choice);
}

// Lists the devices, settles the selection, works out the target device and switches to it if
// needed. When listing fails, choices, selection and route all stay as they were.
void AudioRoutes::apply(AudioDirection d, bool force, RouteReport& report) {
  auto& r = route(d);
  const bool output = d == AudioDirection::Output;
  auto listed = media::list_audio_endpoints(*core_->directory, output);
  if (!listed) {
    QEV_WARN(kAudioManagerTarget)
        .text("route", route_name(d))
        .msg("audio enumeration failed; the routes stay as they are");
    return;
  }
  r.choices = choices_for(*listed, output);
  std::optional<std::string> target;
  const auto is_listed = [&](const std::string& id) {
    return std::any_of(listed->devices.begin(), listed->devices.end(),
                       [&](const media::DeviceEntry& e) { return e.id == id; });
  };
  // A selected device that had vanished is selected again as soon as it is listed.
  if (r.awaited && is_listed(*r.awaited)) r.selected = *std::exchange(r.awaited, std::nullopt);
  if (r.selected != sentinel_of(d) && is_listed(r.selected)) {
    target = r.selected;
  } else {
    // If "usb" is selected but not listed, it is remembered as awaited, the selection becomes the
    // system default and the recommended device is the target. A later listing with "usb" reverses
    // this, unless the user chose anew in between.
    if (r.selected != sentinel_of(d)) r.awaited = r.selected;
    r.selected = std::string(sentinel_of(d));
    target = listed->recommended;
  }
  // Compares devices, not selections: with the system default selected, a change of the
  // recommended device also calls for a switch.
  const bool must_change = force || r.applied != target;
  bool skip = false;
  if (!target && d == AudioDirection::Input && active) {
    if (r.applied || r.failed) {
      // An active input without any target is stopped here. Raising the generation first keeps a
      // running switch from storing its device afterwards.
      core_->slot(d).generation.fetch_add(1);
      if (core_->backend->stop(d)) {
        core_->set_current(d, std::nullopt);
        r.applied.reset();
        r.failed = false;
        report.issues.push_back(
            {std::string(route_text::kNoMicrophone), IssueKind::DeviceMissing, d});
      } else {
        QEV_WARN(kAudioManagerTarget)
            .text("route", route_name(d))
            .text("error", stop_error_text())
            .msg("unsafe audio input route did not stop");
        // The device may still be open, so applied is kept and the direction is marked as failed.
        r.failed = true;
        report.issues.push_back({std::string(route_text::kUnsafeStop), IssueKind::SwitchFailed, d});
      }
    } else {
      report.issues.push_back(
          {std::string(route_text::kNoMicrophone), IssueKind::DeviceMissing, d});
    }
  }
  if (force) r.failed_attempt.reset();
  if (!target || !active || !must_change) skip = true;
  // After a busy device, the same target is not tried again while another device is applied and
  // the list of choices is unchanged. A forced call has just cleared this memory and does try
  // again.
  if (!skip && r.failed_attempt && r.failed_attempt->target == *target && r.applied &&
      r.failed_attempt->choices == r.choices)
    skip = true;
  if (!skip) {
    std::optional<core::DeviceError> error;
    if (d == AudioDirection::Input && !media::microphone_consent(*core_->directory, false)) {
      QEV_DIAG(Info, log::diag::area::audio, log::diag::event::switch_,
               log::diag::state::permission_denied)
          .msg("audio switch step");
      error = core::DeviceError{core::DeviceErrorKind::PermissionDenied, {}};
    } else if (auto result = switch_route(*core_, d, *target)) {
      // A filled result is a failure; after a successful switch, error stays empty.
      error = media::audio_switch_error_text(*result);
    }
    if (!error) {
      r.applied = target;
      r.failed = false;
      r.failed_attempt.reset();
      report.switched.push_back(d);
    } else {
      // Busy is remembered with the choices of that moment. A backend error marks the direction as
      // failed, which makes the next reconcile() of active routes stop both directions first.
      // Other errors set neither.
      if (error->kind == core::DeviceErrorKind::Busy)
        r.failed_attempt = FailedAttempt{*target, r.choices};
      else if (error->kind == core::DeviceErrorKind::Backend)
        r.failed = true;
      QEV_WARN(kAudioManagerTarget)
          .text("route", route_name(d))
          .text("error", error->text())
          .msg("audio route switch failed");
      if (error->kind == core::DeviceErrorKind::PermissionDenied)
        report.issues.push_back({std::string(route_text::kConsent), IssueKind::ConsentDenied, d});
      else if (error->kind == core::DeviceErrorKind::NotFound)
        report.issues.push_back(
            {std::string(output ? route_text::kOutputGone : route_text::kInputGone),
             IssueKind::DeviceMissing, d});
      else
        report.issues.push_back(
            {std::string(output ? route_text::kOutputFailed : route_text::kInputFailed),
             IssueKind::SwitchFailed, d});
    }
  }
  if (r.selected != r.reported) {
    r.reported = r.selected;
    report.selections.push_back({d, r.selected});
  }
}

RouteReport AudioRoutes::stop() {
  // Raised even when there is nothing to stop, because deactivate() has already raised the shared
  // epoch and the two must meet again.
  ++epoch;
  const bool was_active = std::exchange(active, false);
  RouteReport report;
  if (!was_active && !input_.applied && !output_.applied && !any_failed()) return report;
  const auto unsafe = unsafe_routes(*core_);
  for (auto d : {AudioDirection::Input, AudioDirection::Output}) {
    auto& r = route(d);
    r.failed_attempt.reset();
    const auto it = std::find_if(unsafe.begin(), unsafe.end(),
                                 [&](const UnsafeRoute& u) { return u.direction == d; });
    if (it != unsafe.end()) {
      QEV_WARN(kAudioManagerTarget)
          .text("route", route_name(d))
          .text("error", it->text)
          .msg("audio route did not stop");
      // applied is left as it was, since the stop is not confirmed.
      r.failed = true;
      report.issues.push_back({std::string(route_text::kUnsafeStop), IssueKind::SwitchFailed, d});
    } else {
      r.applied.reset();
      r.failed = false;
    }
  }
  return report;
}

// Brings both directions in line with the current device list. After a failure, both are stopped
// first; if either stop or the release is unconfirmed, it reports that and opens nothing.
RouteReport AudioRoutes::reconcile() {
  RouteReport report;
  if (active && any_failed()) {
    const auto unsafe = unsafe_routes(*core_);
    if (!unsafe.empty()) {
      for (const auto& u : unsafe)
        report.issues.push_back(
            {std::string(route_text::kUnsafeStop), IssueKind::SwitchFailed, u.direction});
      return report;
    }
    for (auto d : {AudioDirection::Input, AudioDirection::Output}) {
      // Both directions were stopped, including a healthy one, so clearing applied makes the calls
      // below open each again.
      route(d).applied.reset();
      route(d).failed = false;
    }
  }
  apply(AudioDirection::Input, false, report);
  apply(AudioDirection::Output, false, report);
  return report;
}

}  // namespace qev::app::devices
