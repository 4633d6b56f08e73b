#pragma once
// State shared by the capture handle, the capture thread and the drain thread.
#include <condition_variable>
#include <mutex>
#include <span>

#include "gofa/audio/microphone.hpp"

namespace gofa::audio::impl {

struct Control {
  explicit Control(MicrophoneConsumer c) : consumer(std::move(c)) {}
  MicrophoneConsumer consumer;
  // Held while the consumer runs and whenever `running` changes.
  std::mutex mu;
  bool running = true;
  bool stop_unconfirmed = false;
};

// The capture thread's start report and its end, awaited with deadlines.
struct ThreadState {
  std::mutex mu;
  std::condition_variable cv;
  enum class Start { Pending, Started, Failed } start = Start::Pending;
  bool finished = false;
  bool clean = false;
};

inline constexpr std::size_t kChunkFrames = 4096;
inline constexpr std::size_t kMaxBufferFrames = 192'000;

// Hands one buffer to the consumer in chunks of at most channels x 4096
// samples, stopping as soon as `running` is cleared. False refuses the
// buffer (bad shape or a non-finite sample) and ends the capture.
bool deliver(Control& control, std::span<const float> samples, std::uint16_t channels, std::uint32_t rate);

// The consumer's last call for a capture that ended by itself.
void end_by_itself(Control& control);

}  // namespace gofa::audio::impl
