#pragma once
// Where a call's remote video goes: each remote participant's camera and
// screen into the frame hub under that participant's id, until the call's
// end closes the sink (late frames of a closing connection are dropped).
#include <atomic>
#include <memory>
#include <string_view>

#include "qev/engine/config.hpp"
#include "qev/media/frame_hub.hpp"

namespace qev::app::calls {

class CallMediaSink final : public engine::RemoteVideoSinks {
 public:
  explicit CallMediaSink(std::shared_ptr<media::FrameHub> hub);
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view participant_id) override;
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view participant_id) override;
  // Remote media stop reaching the frame hub; for good.
  void close();

 private:
  struct Shared {
    std::shared_ptr<media::FrameHub> hub;
    std::atomic<bool> open{true};
  };
  std::shared_ptr<rtc::RemoteVideoSink> sink(media::FrameKind kind, std::string_view id);
  std::shared_ptr<Shared> shared_;
};

// The received audio of each participant: the platform device plays it, so
// these sinks only mark it. With them the session's tap check pairs the
// microphone's statistics with a participant's received audio.
class ReceivedAudioSinks final : public engine::RemoteAudioSinks {
 public:
  std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view participant_id) override;
};

}  // namespace qev::app::calls
