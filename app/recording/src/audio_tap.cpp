/*
 * Hands each remote audio frame to the inner sink first, then to the recording's sink while one is
 * open.
 */
#include "qev/app/recording/audio_tap.hpp"

namespace qev::app::recording {

void RemoteAudioTap::on_audio(rtc::AudioFrame frame) {
  if (inner_) inner_->on_audio(frame);  // the samples are shared, not copied
  // The slot is read for every frame, so a tap made before a recording began still feeds it.
  auto sink = slot_->get();
  if (!sink || !sink->is_open()) return;
  sink->push(
      PcmChunk{participant_, now_(), std::move(frame.samples), frame.sample_rate, frame.channels});
}

std::shared_ptr<rtc::RemoteAudioSink> RecordingAudioTaps::audio_sink(
    std::string_view participant_id) {
  auto inner = inner_ ? inner_->audio_sink(participant_id) : nullptr;
  return std::make_shared<RemoteAudioTap>(std::string(participant_id), slot_, std::move(inner),
                                          now_);
}

}  // namespace qev::app::recording
