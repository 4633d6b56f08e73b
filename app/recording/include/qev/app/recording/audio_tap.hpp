#pragma once
// The remote audio of a call into the running recording: each remote
// participant's received audio passes on unchanged and, while a recording's
// sink is open, also goes to that participant's track. The taps look up the
// current recording's sink for every frame (each recording has its own), and
// never wait: audio threads only try the sink's lock.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qev/app/recording/track_writer.hpp"
#include "qev/engine/config.hpp"
#include "qev/rtc/remote_media.hpp"

namespace qev::app::recording {

// The current recording's sink; none between recordings.
class SinkSlot {
 public:
  void set(std::shared_ptr<RecorderSink> sink) { sink_.store(std::move(sink)); }
  std::shared_ptr<RecorderSink> get() const { return sink_.load(); }

 private:
  std::atomic<std::shared_ptr<RecorderSink>> sink_;
};

class RemoteAudioTap final : public rtc::RemoteAudioSink {
 public:
  RemoteAudioTap(std::string participant, std::shared_ptr<const SinkSlot> slot,
                 std::shared_ptr<rtc::RemoteAudioSink> inner, std::function<Instant()> now)
      : participant_(std::move(participant)),
        slot_(std::move(slot)),
        inner_(std::move(inner)),
        now_(std::move(now)) {}
  void on_audio(rtc::AudioFrame frame) override;

 private:
  const std::string participant_;  // fixed when the track was wrapped
  std::shared_ptr<const SinkSlot> slot_;
  std::shared_ptr<rtc::RemoteAudioSink> inner_;
  std::function<Instant()> now_;
};

// The call's remote audio sinks: each participant's ordinary sink (from
// `inner`, when there is one) wrapped in a tap.
class RecordingAudioTaps final : public engine::RemoteAudioSinks {
 public:
  RecordingAudioTaps(std::shared_ptr<const SinkSlot> slot,
                     std::shared_ptr<engine::RemoteAudioSinks> inner, std::function<Instant()> now)
      : slot_(std::move(slot)), inner_(std::move(inner)), now_(std::move(now)) {}
  std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view participant_id) override;

 private:
  std::shared_ptr<const SinkSlot> slot_;
  std::shared_ptr<engine::RemoteAudioSinks> inner_;
  std::function<Instant()> now_;
};

}  // namespace qev::app::recording
