/*
 * Passes received video pictures to the frame hub, sorted by participant and by camera or screen,
 * and accepts received audio without using it. The sinks handed out share one open flag with the
 * CallMediaSink that made them, so a single close() stops them all.
 */
#include "qev/app/calls/media_sink.hpp"

#include <string>
#include <utility>

namespace qev::app::calls {

namespace {

// One role of the hub; runs on the receiving connection's thread, so it only
// hands the picture over (the hub keeps the latest per role).
class RoleSink final : public rtc::RemoteVideoSink {
 public:
  template <class S>
  RoleSink(std::shared_ptr<S> shared, media::FrameRole role)
      : open_(std::shared_ptr<std::atomic<bool>>(shared, &shared->open)),
        hub_(shared->hub),
        role_(std::move(role)) {}
  void on_frame(media::FrameImage frame) override {
    // Pictures that arrive after close() are dropped; one that has already passed this test may
    // still be published.
    if (open_->load()) hub_->publish(role_, std::move(frame));
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<media::FrameHub> hub_;
  media::FrameRole role_;
};

}  // namespace

CallMediaSink::CallMediaSink(std::shared_ptr<media::FrameHub> hub)
    : shared_(std::make_shared<Shared>()) {
  shared_->hub = std::move(hub);
}

std::shared_ptr<rtc::RemoteVideoSink> CallMediaSink::sink(media::FrameKind kind,
                                                          std::string_view id) {
  return std::make_shared<RoleSink>(shared_, media::FrameRole{kind, std::string(id)});
}

std::shared_ptr<rtc::RemoteVideoSink> CallMediaSink::camera_sink(std::string_view participant_id) {
  return sink(media::FrameKind::Camera, participant_id);
}

std::shared_ptr<rtc::RemoteVideoSink> CallMediaSink::screen_sink(std::string_view participant_id) {
  return sink(media::FrameKind::Screen, participant_id);
}

void CallMediaSink::close() {
  shared_->open.store(false);
}

namespace {
class PlayedAudio final : public rtc::RemoteAudioSink {
 public:
  void on_audio(rtc::AudioFrame) override {}
};
}  // namespace

std::shared_ptr<rtc::RemoteAudioSink> ReceivedAudioSinks::audio_sink(std::string_view) {
  return std::make_shared<PlayedAudio>();
}

}  // namespace qev::app::calls
