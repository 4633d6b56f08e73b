#pragma once
// Consumers of one transceiver's remote media. Each is called on a runtime
// thread, one item at a time in the stack's order, never concurrently with
// itself, inside an event delivery (so it must not call the connection back
// through operations that refuse there).
#include "qev/rtc/media.hpp"

namespace qev::media {
class FrameImage;
}

namespace qev::rtc {

// 48 kHz mono blocks.
class RemoteAudioSink {
 public:
  virtual ~RemoteAudioSink() = default;
  virtual void on_audio(AudioFrame frame) = 0;
};

// I420 frames of the frame pipeline, captured-at in nanoseconds since the tap started.
class RemoteVideoSink {
 public:
  virtual ~RemoteVideoSink() = default;
  virtual void on_frame(media::FrameImage frame) = 0;
};

}  // namespace qev::rtc
