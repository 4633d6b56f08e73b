/*
 * Keeps the latest accepted audio statistics for the device owner and decides which samples may
 * replace them. A sampler takes a ticket from `begin_sample`, requests statistics, then hands the
 * result and the ticket to `record_sample`; the readers return what was stored only while it is
 * less than a second old. Tickets carry an ownership number and a sequence number, so late or
 * reordered answers are dropped. Release moves the ownership number on and wipes the state, which
 * makes outstanding tickets useless.
 */
#include "audio_progress.hpp"

#include <cmath>
#include <limits>

namespace qev::rtc::native::impl {
namespace {

using namespace std::chrono_literals;

// The bound is strict: a reading aged 999 ms is fresh, one aged exactly 1 s is not.
bool fresh(const AudioProgress::Current& c, Clock::time_point now) { return now < c.taken_at + 1s; }

// At least one whole second from `earlier` to `later`.
bool a_second_apart(Clock::time_point earlier, Clock::time_point later) { return later >= earlier + 1s; }

// Two absent epochs count as the same; one absent and one present do not.
bool same_epoch(const std::optional<AudioEpoch>& a, const std::optional<AudioEpoch>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->same_as(*b);
}

struct Figures {
  std::optional<double> duration;
  std::optional<std::uint64_t> sent;
};

// The duration may grow by up to 0.001 and still count as unchanged; any decrease or non-finite
// value is a change. From 5.0, 5.0005 is unchanged while 5.002 and 4.999 are not. Sent totals must
// match exactly, or both be absent.
bool unchanged(const Figures& reference, const Figures& next) {
  bool duration_same = false;
  if (!reference.duration && !next.duration) {
    duration_same = true;
  } else if (reference.duration && next.duration && std::isfinite(*reference.duration) &&
             std::isfinite(*next.duration)) {
    duration_same = *reference.duration <= *next.duration && *next.duration <= *reference.duration + 0.001;
  }
  return duration_same && reference.sent == next.sent;
}

AudioReading reading_of(const AudioSample& s, std::uint64_t accepted) {
  return AudioReading{s.total_audio_energy, s.total_samples_duration, s.sent_total, s.audio_level, accepted};
}

// Runs `fn(progress)` under both locks when owned; `unowned` otherwise.
template <class R, class F>
R with_owned(AudioOwnership& o, R unowned, F fn) {
  // The platform lock stays held while `fn` runs, so ownership cannot end midway. `fn` must take
  // neither lock again, as these mutexes are not recursive.
  std::lock_guard platform(o.platform_mu);
  if (!o.owned) return unowned;
  std::lock_guard progress(o.progress_mu);
  return fn(o.progress);
}

}  // namespace

std::optional<SampleTicket> begin_sample(AudioOwnership& o, Clock::time_point now) {
  return with_owned(o, std::optional<SampleTicket>{}, [&](AudioProgress& p) -> std::optional<SampleTicket> {
    if (!p.sampling || !p.epoch_number || !p.next_ticket) return std::nullopt;
    const std::uint64_t n = *p.next_ticket;
    // The largest number is never issued, so `n + 1` cannot wrap. Sampling then stays off until a
    // release restarts the numbering and an acquire turns it on again.
    if (n == std::numeric_limits<std::uint64_t>::max()) {
      p.next_ticket.reset();
      p.change->advance();
      p.sampling = false;
      return std::nullopt;
    }
    p.next_ticket = n + 1;
    return SampleTicket{*p.epoch_number, n, now};
  });
}

void record_sample(AudioOwnership& o, PeerId peer, std::optional<AudioSample> sample,
                   std::optional<AudioEpoch> epoch, std::optional<SampleTicket> ticket, Clock::time_point now) {
  if (!ticket) return;
  with_owned(o, 0, [&](AudioProgress& p) {
    // A ticket from an earlier ownership must not feed the present one.
    if (!p.sampling || !p.epoch_number || *p.epoch_number != ticket->epoch_number) return 0;
    auto last = p.last_ticket.find(peer);
    if (last != p.last_ticket.end() && ticket->number <= last->second) return 0;
    // Noted before the checks below, so even a failed or late answer shuts out older tickets of
    // this peer: once 9 is seen, 7 is dropped.
    p.last_ticket[peer] = ticket->number;
    if (a_second_apart(ticket->taken_at, now)) return 0;
    if (!sample) return 0;
    if (epoch && !epoch->valid()) return 0;
    auto& current = p.current;
    // One peer holds the reading at a time. With its reading taken at 10.0 s, another peer's
    // ticket from 10.4 s is dropped and one from 11.0 s is accepted; an ended epoch gives way at
    // once.
    if (current && current->peer != peer) {
      const bool stale = a_second_apart(current->taken_at, ticket->taken_at);
      const bool ended = current->epoch && !current->epoch->valid();
      if (!stale && !ended) return 0;
    }
    bool change = !current || current->peer != peer || !same_epoch(current->epoch, epoch) ||
                  a_second_apart(current->taken_at, ticket->taken_at);
    if (!change) {
      const Figures next{sample->total_samples_duration, sample->sent_total};
      const Figures now_reading{current->reading.total_samples_duration, current->reading.sent_total};
      // Comparing with the last announced change catches slow drift: steps of 0.0006 each pass
      // alone, but the second is 0.0012 past the reference. Comparing with the current reading as
      // well catches a small step back that still lies above the reference.
      const Figures reference =
          p.last_change ? Figures{p.last_change->total_samples_duration, p.last_change->sent_total} : now_reading;
      change = !unchanged(reference, next) || !unchanged(now_reading, next);
    }
    if (change) {
      p.change->advance();
      p.last_change = *sample;
    }
    // The count runs on across a change of peer and stops at the maximum instead of wrapping.
    std::uint64_t accepted = 1;
    if (current)
      accepted = current->reading.accepted == std::numeric_limits<std::uint64_t>::max() ? current->reading.accepted
                                                                                         : current->reading.accepted + 1;
    // Age counts from the ticket, taken before the request, not from the arrival of the answer.
    current = AudioProgress::Current{reading_of(*sample, accepted), ticket->taken_at, peer, std::move(epoch)};
    return 0;
  });
}

// A peer whose samples would be refused because another holds a fresh reading polls every 200 ms
// instead of 40 ms.
SampleInterval sample_interval(AudioOwnership& o, PeerId peer, Clock::time_point now) {
  return with_owned(o, SampleInterval{true, 0ms}, [&](AudioProgress& p) {
    if (p.current && p.current->peer != peer && fresh(*p.current, now)) return SampleInterval{false, 200ms};
    return SampleInterval{false, 40ms};
  });
}

// Ignores the epoch, so a reading whose epoch has ended is still returned while fresh.
std::optional<AudioReading> audio_reading(AudioOwnership& o, Clock::time_point now) {
  return with_owned(o, std::optional<AudioReading>{}, [&](AudioProgress& p) -> std::optional<AudioReading> {
    if (!p.current || !fresh(*p.current, now)) return std::nullopt;
    return p.current->reading;
  });
}

std::optional<std::pair<AudioReading, AudioEpoch>> audio_reading_with_epoch(AudioOwnership& o, Clock::time_point now) {
  using Result = std::optional<std::pair<AudioReading, AudioEpoch>>;
  return with_owned(o, Result{}, [&](AudioProgress& p) -> Result {
    if (!p.current || !fresh(*p.current, now) || !p.current->epoch || !p.current->epoch->valid()) return std::nullopt;
    return std::pair{p.current->reading, *p.current->epoch};
  });
}

// An absent epoch is accepted here, but an ended one is not.
std::optional<CaptureReading> capture_reading(AudioOwnership& o, Clock::time_point now) {
  return with_owned(o, std::optional<CaptureReading>{}, [&](AudioProgress& p) -> std::optional<CaptureReading> {
    if (!p.current || !fresh(*p.current, now)) return std::nullopt;
    if (p.current->epoch && !p.current->epoch->valid()) return std::nullopt;
    return CaptureReading{p.current->reading, p.current->peer, p.current->taken_at};
  });
}

// Without a fresh reading the watch still comes back, carrying only the signal and version to wait
// on. A fresh reading with no valid epoch yields nothing.
std::optional<AudioWatch> audio_watch(AudioOwnership& o, Clock::time_point now) {
  return with_owned(o, std::optional<AudioWatch>{}, [&](AudioProgress& p) -> std::optional<AudioWatch> {
    if (!p.sampling) return std::nullopt;
    AudioWatch watch;
    watch.watch = p.change;
    // Read under the lock that `record_sample` holds while advancing, so version and reading
    // belong together.
    watch.version = p.change->version();
    if (!p.current || !fresh(*p.current, now)) return watch;
    if (!p.current->epoch || !p.current->epoch->valid()) return std::nullopt;
    watch.reading = p.current->reading;
    watch.epoch = p.current->epoch;
    watch.fresh_until = p.current->taken_at + 1s;
    return watch;
  });
}

// Sampling stays off if the ownership numbers have run out.
void progress_on_acquire(AudioProgress& p) { p.sampling = p.epoch_number.has_value(); }

void progress_on_release(AudioProgress& p) {
  p.change->advance();
  p.current.reset();
  p.last_change.reset();
  p.sampling = false;
  // After the maximum the number becomes empty for good, and no further ticket is issued.
  if (p.epoch_number)
    p.epoch_number =
        *p.epoch_number == std::numeric_limits<std::uint64_t>::max() ? std::nullopt : std::optional(*p.epoch_number + 1);
  // Numbering can restart because the new ownership number tells old tickets apart. `last_ticket`
  // must be cleared with it, or the new low numbers would be refused as outdated.
  p.next_ticket = 0;
  p.last_ticket.clear();
}

}  // namespace qev::rtc::native::impl
