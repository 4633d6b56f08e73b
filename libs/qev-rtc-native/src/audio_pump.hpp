#pragma once
// What the audio pump hands chunks to: accept a chunk with a completion,
// signal the completion once the chunk is queued, or refuse.
#include <cstdint>
#include <memory>
#include <span>

#include "mailbox.hpp"
#include "qev/rtc/media.hpp"
#include "rtc_bridge/audio.hpp"

namespace qev::rtc::native::impl {

class ChunkTarget {
 public:
  virtual ~ChunkTarget() = default;
  // `done(context)` is called once, from any thread, after an accepted chunk
  // is queued; false refuses the chunk and promises no call.
  virtual bool offer(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                     void* context, rtc_bridge::AudioCompletion done) = 0;
};

// The stack's own audio source as a chunk target.
std::shared_ptr<ChunkTarget> stack_chunk_target(std::shared_ptr<rtc_bridge::AudioTrackSource> source);

class AudioPump {
 public:
  AudioPump() : queue(std::make_shared<Mailbox<AudioFrame>>(64)) {}
  std::shared_ptr<Mailbox<AudioFrame>> queue;
};

}  // namespace qev::rtc::native::impl
