// The audio sources the capture statistics speak for (the received audio the
// device plays, the local track, the device track) and the tap check: when the
// statistics of that route stop advancing, the application is told the
// sources once, with a stop flag it sets when it dealt with them. At most one
// flag is outstanding; a flag the session had to close itself gives the tap
// detector one more stall to declare.
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// How long the receiver has to set a stop flag.
constexpr session::Nanos kTapAckWait = session::kSecond;

using Sources = std::array<std::optional<MediaHandle>, 3>;

std::pair<std::uint64_t, std::uint32_t> seconds_and_nanos(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto clamped = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  return {clamped / session::kSecond, static_cast<std::uint32_t>(clamped % session::kSecond)};
}

}  // namespace

std::optional<SessionTime> EngineSession::tap_ack_deadline() const {
  if (!tap_ack_) return std::nullopt;
  return tap_ack_->deadline;
}

void EngineSession::check_tap_ack(SessionTime now) {
  if (!tap_ack_) return;
  std::uint8_t open = 0;
  if (session::is_due(tap_ack_->deadline, now)) tap_ack_->flag->compare_exchange_strong(open, 2);
  const std::uint8_t state = tap_ack_->flag->load();
  if (state == 0) return;
  tap_ack_.reset();
  // A flag the receiver never set leaves its stall undealt with.
  if (state == 2) speaking_feeds_.stall_watch.detector.lower_stall_count();
}

void EngineSession::publish_audio_sources(SessionTime now, const AudioSampleFlags& sample) {
  std::optional<rtc::CaptureRoute> route;
  if (context_->factory) route = context_->factory->capture_route();

  // The remote audio the route plays: it must be an up peer's received audio.
  std::optional<MediaHandle> remote;
  if (route && sample.live && sample.peer_up && sample.running) {
    for (const auto& [id, p] : peers_) {
      if (!p.up() || !p.link) continue;
      const std::optional<MediaHandle> received = p.link->remote_audio();
      if (!received) continue;
      if (!route->stats) {
        remote = received;
        break;
      }
      // The route knows the connection's sink, not the link's number.
      if (route->remote && route->remote->a == received->a) {
        remote = received;
        break;
      }
    }
  }
  if (!remote) route.reset();

  Sources wanted;
  if (route) wanted[0] = remote;
  if (auto track = context_->local_media->live_track()) wanted[1] = MediaHandle{track, nullptr, nullptr, 0};
  if (route) wanted[2] = route->device;

  if (wanted != published_tracks_) {
    if (tap_ack_) {
      tap_ack_->deadline = 0;
      check_tap_ack(now);
    }
    auto& tap = speaking_feeds_.stall_watch;
    tap.detector.reset_progress();
    tap.last_generation.reset();
    published_tracks_ = wanted;
  }
  if (tap_ack_ || !route || !wanted[1]) return;

  const std::optional<AudioSourceStats> stats = audio_stats_of(route->stats);
  const auto report =
      feed_speaking_detector(speaking_feeds_.stall_watch, now, true, true, stats ? &*stats : nullptr);
  if (!report.stalled) return;
  auto flag = std::make_shared<std::atomic<std::uint8_t>>(0);
  tap_ack_ = TapAck{flag, session::after(now, kTapAckWait)};
  std::optional<std::pair<std::uint64_t, std::uint32_t>> fresh_until;
  if (route->stats && route->fresh_until) fresh_until = seconds_and_nanos(*route->fresh_until);
  QEV_INFO(kTarget).u64("stalls", speaking_feeds_.stall_watch.detector.stall_count())
      .msg("the capture statistics stopped advancing: telling the audio sources");
  push_event(ev::AudioSources{wanted, std::move(flag), fresh_until});
}

}  // namespace qev::engine::impl
