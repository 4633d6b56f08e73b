/*
 * Runs a microphone capture on a thread of its own and ties the lease to that thread's confirmed
 * end. open_microphone passes the gates, takes the lease, starts the thread and waits for its
 * start report. The thread opens the PulseAudio capture, pumps it until `running` is cleared or
 * the capture ends, then records whether the stop was clean. Handle, capture thread and drain
 * thread share their state through shared pointers, so a thread that outlives the handle still
 * finds it alive.
 */
#include "gofa/audio/microphone.hpp"

#include <pthread.h>

#include "capture_control.hpp"
#include "pulse_capture.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"
#include "tavro/support/thread_name.hpp"

namespace gofa::audio {
namespace {

using tavro::support::err;
using tavro::support::Ok;

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxDeviceIdBytes = 1024;

// Refuses control characters and text that does not decode. An embedded NUL matters most: the name
// later goes to PulseAudio as a C string and would be cut short there.
bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdBytes) return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const auto cp = tavro::support::next_code_point(id, pos);
    if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

bool still_running(impl::Control& control) {
  std::lock_guard lock(control.mu);
  return control.running;
}

void report_start(impl::ThreadState& state, impl::ThreadState::Start start) {
  std::lock_guard lock(state.mu);
  state.start = start;
  state.cv.notify_all();
}

// The capture thread's body; true when the capture ended cleanly.
bool run_capture(const impl::Selection& selection, impl::Control& control, impl::ThreadState& state) {
  // A stop that came before the device was opened counts as a clean end, since nothing needs
  // stopping.
  if (!still_running(control)) {
    report_start(state, impl::ThreadState::Start::Failed);
    return true;
  }
  auto capture = impl::PulseCapture::open(selection, control);
  if (!capture) {
    QEV_DEBUG("gofa_audio::mic").field("error", capture.error().text()).msg("microphone did not open");
    report_start(state, impl::ThreadState::Start::Failed);
    // Still clean: the failed capture object is already gone, so open_microphone can release the
    // lease through stop().
    return true;
  }
  impl::PulseCapture& c = **capture;
  QEV_INFO("gofa_audio::mic").msg("capture started: {}", c.label());
  report_start(state, impl::ThreadState::Start::Started);
  while (still_running(control)) {
    try {
      auto step = c.pump();
      if (!step) {
        QEV_INFO("gofa_audio::mic").field("error", step.error().text()).msg("capture ended");
        break;
      }
      if (*step == impl::PulseCapture::Step::Ended || c.refused()) break;
    } catch (...) {
      break;
    }
  }
  // Comes before the stop, so the consumer hears of the end first. After a caller's stop()
  // `running` is already false and no marker is sent.
  impl::end_by_itself(control);
  auto stopped = c.stop();
  if (!stopped) {
    QEV_WARN("gofa_audio::mic").field("error", stopped.error().text()).msg("capture stop failed");
  }
  return stopped.ok();
}

void capture_thread(impl::Selection selection, std::shared_ptr<impl::Control> control,
                    std::shared_ptr<impl::ThreadState> state) {
  tavro::support::name_this_thread("gofa-checked-mi");  // the kernel keeps 15 characters
  bool clean = false;
  try {
    clean = run_capture(selection, *control, *state);
  } catch (...) {
    clean = false;
  }
  std::lock_guard lock(state->mu);
  // An exception before the start report would otherwise leave open_microphone waiting out its
  // full 10 s.
  if (state->start == impl::ThreadState::Start::Pending) state->start = impl::ThreadState::Start::Failed;
  state->finished = true;
  state->clean = clean;
  state->cv.notify_all();
}

}  // namespace

std::string_view text(MicrophoneOpenError e) {
  switch (e) {
    case MicrophoneOpenError::Disabled: return "real audio devices are disabled";
    case MicrophoneOpenError::Busy: return "the microphone is already in use";
    case MicrophoneOpenError::Unavailable: return "the microphone is unavailable";
    case MicrophoneOpenError::ThreadFailed: return "the capture thread could not start";
    case MicrophoneOpenError::StopUnconfirmed: return "the microphone did not confirm its stop";
  }
  return "unknown microphone error";
}

std::shared_ptr<MicrophoneLease> process_microphone_lease() {
  static const auto lease = std::make_shared<MicrophoneLease>();
  return lease;
}

MicrophoneCapture::MicrophoneCapture(std::thread thread, std::shared_ptr<impl::Control> control,
                                     std::shared_ptr<impl::ThreadState> state, std::shared_ptr<MicrophoneLease> lease)
    : thread_(std::move(thread)), control_(std::move(control)), state_(std::move(state)), lease_(std::move(lease)) {}

// A moved-from optional would still hold an empty thread, hence the exchange with nullopt. The
// null control_ left behind tells the destructor that there is nothing to drain.
MicrophoneCapture::MicrophoneCapture(MicrophoneCapture&& o) noexcept
    : thread_(std::exchange(o.thread_, std::nullopt)),
      control_(std::move(o.control_)),
      state_(std::move(o.state_)),
      lease_(std::move(o.lease_)),
      stop_timeout_(o.stop_timeout_) {}

MicrophoneCapture::~MicrophoneCapture() {
  if (control_) drain_in_background();
}

tavro::support::Result<void, MicrophoneOpenError> MicrophoneCapture::stop() {
  {
    std::lock_guard lock(control_->mu);
    control_->running = false;  // no consumer call starts after this
    // An unconfirmed stop is final: later calls repeat the error even if the thread has ended
    // since.
    if (control_->stop_unconfirmed) return err(MicrophoneOpenError::StopUnconfirmed);
  }
  // No thread means an earlier stop() has joined it and released the lease.
  if (!thread_) return Ok{};
  bool clean = false;
  {
    std::unique_lock lock(state_->mu);
    // join() has no deadline, so the wait is on `finished`, and the join follows once the thread
    // is about to return.
    if (!state_->cv.wait_for(lock, stop_timeout_, [&] { return state_->finished; })) {
      lock.unlock();
      std::lock_guard control_lock(control_->mu);
      control_->stop_unconfirmed = true;
      return err(MicrophoneOpenError::StopUnconfirmed);  // the thread stays unjoined
    }
    clean = state_->clean;
  }
  thread_->join();
  thread_.reset();
  if (!clean) {
    std::lock_guard lock(control_->mu);
    control_->stop_unconfirmed = true;
    return err(MicrophoneOpenError::StopUnconfirmed);
  }
  // Released after the join, so a new capture cannot begin while the old thread still runs.
  lease_->held.store(false);
  return Ok{};
}

void MicrophoneCapture::drain_in_background() {
  {
    std::lock_guard lock(control_->mu);
    control_->running = false;
  }
  if (!thread_) return;
  // Held by a shared pointer so that the handler below can still reach the thread if the drain
  // thread cannot be created.
  auto capture = std::make_shared<std::thread>(std::move(*thread_));
  thread_.reset();
  try {
    std::thread([capture, control = control_, state = state_, lease = lease_] {
      tavro::support::name_this_thread("gofa-mic-drain");
      capture->join();
      bool clean = false;
      {
        std::lock_guard lock(state->mu);
        clean = state->clean;
      }
      std::lock_guard lock(control->mu);
      // After stop() has reported StopUnconfirmed, a late clean end does not free the lease.
      if (clean && !control->stop_unconfirmed) lease->held.store(false);
    }).detach();
  } catch (const std::system_error&) {
    // Destroying a joinable std::thread would terminate the process. Nobody confirms the end on
    // this path, so the lease stays held.
    capture->detach();  // left to end by itself
  }
}

tavro::support::Result<MicrophoneCapture, MicrophoneOpenError> open_microphone(
    std::shared_ptr<MicrophoneLease> lease, std::optional<std::string> device_id, MicrophoneConsumer consumer) {
  if (hermetic_hardware_gate() != HardwareGate::Allowed || real_devices_switched_off())
    return err(MicrophoneOpenError::Disabled);
  if (device_id && !valid_device_id(*device_id)) return err(MicrophoneOpenError::Unavailable);
  bool expected = false;
  // Of two opens racing for the lease, one swaps false for true and the other gets Busy.
  if (!lease->held.compare_exchange_strong(expected, true)) return err(MicrophoneOpenError::Busy);

  auto control = std::make_shared<impl::Control>(std::move(consumer));
  auto state = std::make_shared<impl::ThreadState>();
  std::thread thread;
  try {
    thread = std::thread(capture_thread, impl::Selection{std::move(device_id), true}, control, state);
  } catch (const std::system_error&) {
    lease->held.store(false);
    return err(MicrophoneOpenError::ThreadFailed);
  }
  // From here the handle owns the thread and its claim on the lease, so the error paths below go
  // through stop().
  MicrophoneCapture capture(std::move(thread), control, state, std::move(lease));
  bool started = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, kStartLimit, [&] { return state->start != impl::ThreadState::Start::Pending; });
    started = state->start == impl::ThreadState::Start::Started;
  }
  if (started) return capture;
  // Reached on a failed start and on a timeout. The stop may wait another 5 s, on top of the 10 s
  // above.
  if (!capture.stop()) return err(MicrophoneOpenError::StopUnconfirmed);
  return err(MicrophoneOpenError::Unavailable);
}

}  // namespace gofa::audio
