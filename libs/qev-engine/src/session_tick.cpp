// The session's housekeeping step: every deadline of the session is enforced
// against one reading of the clock, in a fixed order.
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// The speaking detectors sample the audio statistics at most this often.
constexpr session::Nanos kSpeakingSampleSpacing = 40 * session::kMillisecond;

}  // namespace

std::optional<AudioSourceStats> audio_stats_of(const std::optional<rtc::AudioReading>& reading) {
  if (!reading) return std::nullopt;
  AudioSourceStats s;
  s.total_energy = reading->total_audio_energy;
  s.total_duration = reading->total_samples_duration;
  s.progress_marker = reading->sent_total;
  s.level = reading->audio_level;
  s.generation = reading->accepted;
  return s;
}

void EngineSession::on_tick() {
  const SessionTime t = now();
  if (reactions_.prune(t)) dirty_ = true;
  recording_.tick(t, consent_peers_);
  take_round_outputs();
  expire_door_items(t);
  if (auto left = roster_.expire(t); !left.empty()) {
    reconcile_roster(std::move(left), t);
    dirty_ = true;
  }
  end_overdue_departures(t);
  drop_expired_envelopes(t);
  modules_tick(t);
  const std::optional<AudioSampleFlags> sample = feed_speaking(t);
  check_tap_ack(t);
  if (sample) publish_audio_sources(t, *sample);
  check_tap_ack(t);
}

bool EngineSession::any_peer_up() const {
  for (const auto& [id, p] : peers_)
    if (p.up()) return true;
  return false;
}

std::optional<SessionTime> EngineSession::speaking_deadline() const {
  if (!any_peer_up() && !speaking_feeds_.speaking.detector.open() && !speaking_feeds_.muted_speaking.detector.open())
    return std::nullopt;
  const auto& last = speaking_feeds_.speaking.last_feed;
  return last ? session::after(*last, kSpeakingSampleSpacing) : 0;
}

// Samples only while a peer listens or a detector still reports speech, so a
// true state can fall back after the last peer left.
std::optional<AudioSampleFlags> EngineSession::feed_speaking(SessionTime now) {
  const auto due = speaking_deadline();
  if (!due || !session::is_due(*due, now)) return std::nullopt;
  AudioSampleFlags flags;
  flags.peer_up = any_peer_up();

  const LocalAudio audio = context_->local_media->audio();
  flags.live = audio.sending();
  SpeakingTickInput in;
  in.muted = audio.muted;
  in.customizing = audio.customizing;
  in.stopped = audio.stopped;
  in.peer_established = flags.peer_up;
  flags.running = context_->factory && context_->factory->platform_audio_owned();
  in.source_active = flags.running;
  if (context_->factory) in.source_stats = audio_stats_of(context_->factory->audio_reading());
  const SpeakingTickOutput out = speaking_feeds_.tick(now, in);

  if (out.muted_speaking != media::GateChange::Unchanged) {
    muted_speaking_hint_ = out.muted_speaking == media::GateChange::Open ? 1 : 0;
    dirty_ = true;
  }
  if (out.speaking != media::GateChange::Unchanged) {
    local_status_.speaking = out.speaking == media::GateChange::Open;
    broadcast_local_status(local_status_.pack(identity_.participant_id, now));
  }
  return flags;
}

}  // namespace qev::engine::impl
