/*
 * Takes exclusive hold of the factory's audio device, switches playout and recording separately,
 * and lists or selects devices. Acquiring stops and disables both directions before it takes the
 * ADM; a direction then goes through enable, start and stop, and the destructor stops both before
 * it gives the ADM back. Ownership is the `owned` flag in the factory's audio state, guarded by
 * `platform_mu` and backed by the ADM's own reference count. A direction is disabled only after
 * its stop succeeded, apart from the precautionary disabling of playout during acquisition.
 */
#include "qev/rtc_native/platform_audio.hpp"

#include "factory_state.hpp"
#include "qev/core/voice_gate.hpp"
#include "qev/log/log.hpp"
#include "qev/rtc_native/factory.hpp"
#include "rtc_bridge/audio_device.hpp"

namespace qev::rtc::native {
namespace {

using tavro::support::err;

}  // namespace

// `status` may be null, as each use checks it. The ADM must already be held, because the
// destructor releases it.
PlatformAudio::PlatformAudio(std::shared_ptr<impl::FactoryState> factory, std::shared_ptr<PlatformAudioStatus> status)
    : factory_(std::move(factory)), status_(std::move(status)) {}

rtc_bridge::AudioDeviceController& PlatformAudio::device() { return *factory_->native->audio_device_controller(); }

RtcResult<std::unique_ptr<PlatformAudio>> PlatformAudio::acquire(const NativeRtcFactory& factory,
                                                                 std::shared_ptr<PlatformAudioStatus> status) {
  if (auto gate = real_devices_allowed(); !gate) return err(std::move(gate).error());
  const auto& state = factory.state();
  auto& device = *state->native->audio_device_controller();
  auto& audio = state->audio;
  // Held to the end, so two callers cannot both pass the ownership check below.
  std::lock_guard lock(audio.platform_mu);
  // The flag covers a living owner, including one still inside its destructor. The reference count
  // also catches an ADM held without the flag.
  if (audio.owned || device.platform_adm_ref_count() != 0)
    return err(RtcError::invalid_state("platform audio is already owned"));
  // Both stops are tried even if the first fails; one failure is enough to refuse the acquisition.
  const bool recording_stopped = device.stop_recording();
  const bool playout_stopped = device.stop_playout();
  if (recording_stopped) device.set_recording_enabled(false);
  else if (playout_stopped) device.set_playout_enabled(false);
  if (!recording_stopped || !playout_stopped)
    return err(RtcError::invalid_state("audio could not stop before acquisition"));
  // Recording was disabled above, so with this both directions are off when the ADM is taken, and
  // `enable_direction` has to turn each on.
  device.set_playout_enabled(false);
  if (!device.acquire_platform_adm()) return err(RtcError::invalid_state("platform audio unavailable"));
  {
    // `progress_mu` is taken inside `platform_mu`, here and in the destructor; the opposite order
    // elsewhere could deadlock.
    std::lock_guard inner(audio.progress_mu);
    impl::progress_on_acquire(audio.progress);
  }
  audio.owned = true;
  return std::unique_ptr<PlatformAudio>(new PlatformAudio(state, std::move(status)));
}

PlatformAudio::~PlatformAudio() {
  auto& audio = factory_->audio;
  {
    std::lock_guard lock(audio.platform_mu);
    std::lock_guard inner(audio.progress_mu);
    impl::progress_on_release(audio.progress);
  }
  // The device calls run without `platform_mu`. `owned` is still true meanwhile, so a concurrent
  // `acquire` is refused rather than let in halfway through the teardown.
  auto& d = device();
  const bool recording_stopped = d.stop_recording();
  if (recording_stopped) d.set_recording_enabled(false);
  const bool playout_stopped = d.stop_playout();
  if (playout_stopped) {
    if (status_) status_->playout_running.exchange(false);
    d.set_playout_enabled(false);
  }
  // The ADM is released only when both directions stopped. Otherwise its reference is kept
  // although `owned` is cleared below, which leaves the reference count to make `acquire` refuse.
  if (recording_stopped && playout_stopped) {
    d.release_platform_adm();
  } else {
    QEV_ERROR(kPlatformAudioTarget).msg("platform audio could not stop; keeping the ADM quarantined");
  }
  std::lock_guard lock(audio.platform_mu);
  audio.owned = false;
}

// Enables and initializes one direction without starting it. If initialization fails, the
// direction is stopped and disabled again; if that stop fails too, it stays enabled.
bool PlatformAudio::enable_direction(bool playout) {
  auto& d = device();
  if (playout) {
    d.set_playout_enabled(true);
    if (d.init_playout() && d.playout_is_initialized()) return true;
    if (d.stop_playout()) {
      if (status_) status_->playout_running.exchange(false);
      d.set_playout_enabled(false);
    }
    return false;
  }
  d.set_recording_enabled(true);
  if (d.init_recording() && d.recording_is_initialized()) return true;
  if (d.stop_recording()) d.set_recording_enabled(false);
  return false;
}

bool PlatformAudio::start_direction(bool playout) {
  auto& d = device();
  if (playout) {
    const bool started = d.start_playout();
    // Publishes the outcome of the start itself; the rollback below clears it again once the stop
    // succeeds.
    if (status_) status_->playout_running.exchange(started);
    if (started) return true;
    if (d.stop_playout()) {
      if (status_) status_->playout_running.exchange(false);
      d.set_playout_enabled(false);
    }
    return false;
  }
  if (d.start_recording()) {
    // A new capture: the gate follows this microphone from scratch.
    core::VoiceGate::reset();
    return true;
  }
  const std::int32_t users = d.platform_adm_ref_count();
  // Packs the state into one number, read before the stop below can change it: bit 0 initialized,
  // bit 1 enabled, bit 2 ADM active, the reference count from bit 3 up. All three set with one
  // user gives 1 + 2 + 4 + 8 = 15.
  const std::uint64_t count = (d.recording_is_initialized() ? 1u : 0u) | (d.recording_enabled() ? 2u : 0u) |
                              (d.platform_adm_active() ? 4u : 0u) |
                              (static_cast<std::uint64_t>(users < 0 ? 0 : users) << 3);
  QEV_INFO("qev_diagnostics")
      .text("area", "audio")
      .text("event", "adm")
      .text("state", "start_state")
      .u64("count", count)
      .msg("capture start state");
  if (d.stop_recording()) d.set_recording_enabled(false);
  return false;
}

bool PlatformAudio::stop_direction(bool playout) {
  auto& d = device();
  if (playout) {
    // When the stop fails, the running status and the enabled flag stay as they were, since the
    // direction may still be running.
    if (!d.stop_playout()) return false;
    if (status_) status_->playout_running.exchange(false);
    d.set_playout_enabled(false);
    return true;
  }
  if (!d.stop_recording()) return false;
  d.set_recording_enabled(false);
  return true;
}

std::uint16_t PlatformAudio::device_count(AudioDirection direction) {
  auto& d = device();
  const auto n =
      direction == AudioDirection::Playout ? d.playout_devices() : d.recording_devices();
  // Anything below 1 becomes 0; a plain cast would turn -1 into 65535.
  return n < 1 ? 0 : static_cast<std::uint16_t>(n);
}

bool PlatformAudio::set_device(AudioDirection direction, std::uint16_t index) {
  auto& d = device();
  if (direction == AudioDirection::Playout) return d.set_playout_device(index);
  return d.set_recording_device(index);
}

std::int32_t PlatformAudio::holders(const NativeRtcFactory& factory) {
  return factory.state()->native->audio_device_controller()->platform_adm_ref_count();
}

std::vector<std::string> PlatformAudio::device_texts(AudioDirection direction, std::uint16_t first,
                                                     std::uint16_t end, bool ids) {
  std::vector<std::string> out;
  auto& d = device();
  const bool playout = direction == AudioDirection::Playout;
  // Covers `first` up to but not including `end`; an empty or reversed range gives an empty list.
  // Indexes are not checked against `device_count` here.
  for (std::uint32_t i = first; i < end; ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    if (ids) out.push_back(playout ? d.playout_device_guid(index) : d.recording_device_guid(index));
    else out.push_back(playout ? d.playout_device_name(index) : d.recording_device_name(index));
  }
  return out;
}

}  // namespace qev::rtc::native
