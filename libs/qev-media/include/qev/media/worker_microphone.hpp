#pragma once
// The microphone source the capture workers drive: choose a device, start
// delivering mono blocks to a sink, stop. A capture that cannot be stopped
// latches the source failed so that no second capture starts on top of it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/async/queue.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::media {

// Result codes shared by the source and the capture workers.
namespace capture_code {
inline constexpr std::uint8_t kOk = 255, kDevicesOff = 0, kInvalidDevice = 1, kNotReady = 2,
                              kBusy = 3, kUnavailable = 4, kFailed = 5;
}

// (mono samples, rate in Hz); a rate that is not a number marks unusable input.
using SampleSink = std::shared_ptr<const std::function<void(std::span<const float>, double)>>;

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual std::uint8_t set_device(std::optional<std::string> id) = 0;
  virtual std::uint8_t start(SampleSink sink) = 0;
  virtual std::uint8_t stop() = 0;
};

// 1..1024 bytes, no C0, DEL or C1 control.
bool valid_endpoint_id(std::string_view id);

// The adapter between interleaved capture blocks and a mono sink: the channel
// with the highest energy (the first of equal ones) for a block of 1..8
// channels, finite samples and 8..384 kHz, in pieces of at most 4096 frames
// (each piece picks its own channel); anything else becomes one sample at a
// rate that is not a number.
inline constexpr std::size_t kMonoBlockFrames = 4096;
class MonoPush {
 public:
  explicit MonoPush(SampleSink sink) : sink_(std::move(sink)) {}
  void push(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t rate);

 private:
  SampleSink sink_;
  std::vector<float> mono_;
};

// The capture workers' start: reset the source with a stop, choose the device
// and, unless a stop request came first (`state` above 1; it moves from 0 to 1
// only here), start it with `sink`. `reset` tells whether the first stop
// succeeded; `code` is the first failing code, or 255.
struct SourceStart {
  bool reset = false;
  std::uint8_t code = capture_code::kOk;
};
SourceStart start_capture_source(CaptureSource& source, const std::optional<std::string>& device,
                                 std::atomic<std::uint8_t>& state, SampleSink sink);

// A source that did not stop may still run its capture: the workers keep it
// for the life of the process instead of releasing it under a running capture.
void keep_unreleased_source(std::unique_ptr<CaptureSource> source);

std::unique_ptr<CaptureSource> make_worker_microphone(const EnvSource& env = process_env());

// One microphone block for the meeting recording: a copy of the samples and
// when they arrived.
struct MicrophoneBlock {
  std::vector<float> samples;
  std::chrono::steady_clock::time_point at;
};
// The meeting recording's microphone sink: copies every block into the
// recording's queue, stamped on arrival; once the recording has let go of its
// end, blocks are still taken and nothing is sent. Always true.
std::function<bool(std::span<const float>)> microphone_forwarder(async::Sender<MicrophoneBlock> to);

}  // namespace qev::media
