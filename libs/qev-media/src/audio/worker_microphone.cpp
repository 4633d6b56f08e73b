// The worker microphone over the PulseAudio microphone capture.
#include "qev/media/worker_microphone.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "gofa/audio/microphone.hpp"
#include "qev/log/diag.hpp"

namespace qev::media {

namespace cc = capture_code;

// Adapts the microphone capture to the source interface of the workers. Captured blocks pass
// through MonoPush, which checks them, cuts them into pieces and hands on one channel of each. The
// source keeps a chosen device, at most one open capture and a failure mark that is never cleared.
// Workers begin through start_capture_source, which stops, selects and starts in that order, and a
// source whose stop fails can be parked for the life of the process.
bool valid_endpoint_id(std::string_view id) {
  return id.size() <= 1024 && log::is_nonempty_text(id);
}

void MonoPush::push(std::span<const float> data, std::uint16_t channels, std::uint32_t rate) {
  const bool usable =
      channels >= 1 && channels <= 8 && !data.empty() && data.size() % channels == 0 &&
      rate >= 8000 && rate <= 384000 &&
      std::all_of(data.begin(), data.end(), [](float s) { return std::isfinite(s); });
  if (!usable) {
    // Bad input is passed on as an error signal: the transcription sink ignores an empty block, so
    // one sample goes along, and the NaN rate makes it abort.
    const float one = 0.0f;
    (*sink_)({&one, 1}, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  // The sound server's fragments can be longer than a worker takes at once:
  // a long block goes on in pieces of at most kMonoBlockFrames frames.
  const std::size_t frames = data.size() / channels;
  for (std::size_t first = 0; first < frames; first += kMonoBlockFrames) {
    const std::size_t count = std::min(kMonoBlockFrames, frames - first);
    const auto piece = data.subspan(first * channels, count * channels);
    std::size_t best = 0;
    // Starting below zero lets channel 0 win even in silence, and a tie keeps the earlier channel.
    // With left samples 0.1, 0.1 and right samples 0.3, -0.3 the energies are 0.02 and 0.18, so
    // the right channel is taken. The choice is made anew for each piece.
    double best_energy = -1.0;
    for (std::size_t c = 0; c < channels; ++c) {
      double e = 0.0;
      for (std::size_t f = 0; f < count; ++f)
        e += double(piece[f * channels + c]) * piece[f * channels + c];
      if (e > best_energy) best_energy = e, best = c;
    }
    mono_.resize(count);
    for (std::size_t f = 0; f < count; ++f) mono_[f] = piece[f * channels + best];
    (*sink_)(mono_, static_cast<double>(rate));
    std::fill(mono_.begin(), mono_.end(), 0.0f);  // no audio left behind in the buffer
  }
}

namespace {

// Each start uses up the choice made by set_device, so a restart needs another selection first.
// Once a stop could not be confirmed, `failed_` makes later calls refuse, unless devices are
// disabled, which start() reports first.
class WorkerMicrophone final : public CaptureSource {
 public:
  explicit WorkerMicrophone(const EnvSource& env) : env_(env) {}

  std::uint8_t set_device(std::optional<std::string> id) override {
    if (failed_) return cc::kFailed;
    if (!stop_capture()) return cc::kFailed;
    chosen_ = false;
    if (real_devices_disabled(env_)) return cc::kDevicesOff;
    if (id && !valid_endpoint_id(*id)) return cc::kInvalidDevice;
    device_ = std::move(id);
    chosen_ = true;
    return cc::kOk;
  }

  std::uint8_t start(SampleSink sink) override {
    if (real_devices_disabled(env_)) return cc::kDevicesOff;
    if (failed_ || capture_ || !sink) return cc::kNotReady;
    if (!chosen_) return cc::kNotReady;
    chosen_ = false;
    auto push = std::make_shared<MonoPush>(std::move(sink));
    auto opened = gofa::audio::open_microphone(
        gofa::audio::process_microphone_lease(), std::exchange(device_, std::nullopt),
        [push](std::span<const float> s, std::uint16_t ch, std::uint32_t rate) {
          push->push(s, ch, rate);
        });
    if (opened) {
      capture_.emplace(std::move(*opened));
      return cc::kOk;
    }
    switch (opened.error()) {
      case gofa::audio::MicrophoneOpenError::Disabled:
        return cc::kDevicesOff;
      case gofa::audio::MicrophoneOpenError::Busy:
        return cc::kBusy;
      case gofa::audio::MicrophoneOpenError::Unavailable:
        return cc::kUnavailable;
      case gofa::audio::MicrophoneOpenError::StopUnconfirmed:
        failed_ = true;
        return cc::kFailed;
      default:
        return cc::kNotReady;
    }
  }

  std::uint8_t stop() override {
    if (failed_) return cc::kFailed;
    if (!stop_capture()) return cc::kFailed;
    chosen_ = false;
    device_.reset();
    return cc::kOk;
  }

 private:
  bool stop_capture() {
    if (!capture_) return true;
    const bool stopped = capture_->stop().ok();
    capture_.reset();  // a stuck capture's end is confirmed in the background
    if (!stopped) failed_ = true;
    return stopped;
  }

  // Held by reference: the environment has to outlive the microphone.
  const EnvSource& env_;
  std::optional<std::string> device_;
  bool chosen_ = false;
  std::optional<gofa::audio::MicrophoneCapture> capture_;
  bool failed_ = false;
};

}  // namespace

SourceStart start_capture_source(CaptureSource& source, const std::optional<std::string>& device,
                                 std::atomic<std::uint8_t>& state, SampleSink sink) {
  SourceStart r;
  r.reset = source.stop() == cc::kOk;
  if (!r.reset) {
    r.code = cc::kFailed;
    return r;
  }
  // A stop request may have come in while the source was being reset; then no device is selected.
  if (state.load() > 1) return r;
  r.code = source.set_device(device);
  std::uint8_t idle = 0;
  // Moving 0 to 1 claims the start in one step. If a stop has made the state 2 in the meantime,
  // the exchange fails and the source is not started although the code is success, so the caller
  // also has to look at the state.
  if (r.code == cc::kOk && state.compare_exchange_strong(idle, 1))
    r.code = source.start(std::move(sink));
  return r;
}

void keep_unreleased_source(std::unique_ptr<CaptureSource> source) {
  static std::mutex mu;
  // Sources kept here are never destroyed, not even at process exit; the mutex lets several
  // workers hand theirs over.
  static auto* kept = new std::vector<std::unique_ptr<CaptureSource>>;  // never destroyed
  std::lock_guard lock(mu);
  kept->push_back(std::move(source));
}

std::function<bool(std::span<const float>)> microphone_forwarder(
    async::Sender<MicrophoneBlock> to) {
  // The samples are copied because the span belongs to the caller. The answer is true even when
  // the receiver is gone, so the consumer side does not see a refusal.
  return [to = std::move(to)](std::span<const float> samples) {
    const auto at = std::chrono::steady_clock::now();
    if (to.receiver_gone()) return true;
    (void)to.push(MicrophoneBlock{{samples.begin(), samples.end()}, at});
    return true;
  };
}

std::unique_ptr<CaptureSource> make_worker_microphone(const EnvSource& env) {
  return std::make_unique<WorkerMicrophone>(env);
}

}  // namespace qev::media
