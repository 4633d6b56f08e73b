// Statistics of one connection: get_stats, the background statistics task,
// the audio epoch, and what each report feeds (audio progress, the codec
// cache, the selected candidate pair).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "factory_state.hpp"
#include "one_shot.hpp"
#include "peer.hpp"

namespace qev::rtc::native::impl {

// Wakes the statistics task early and stops it. The task runs on a strand
// that the wake posts to; its timer exists only while it waits, and a stop
// also ends a request in flight, so that a closed connection's task ends at
// once on the runtime instead of whenever the stack answers.
class StatsWake : public std::enable_shared_from_this<StatsWake> {
 public:
  explicit StatsWake(boost::asio::any_io_executor executor) : strand_(boost::asio::make_strand(std::move(executor))) {}
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  void notify() {
    pending_.store(true);
    boost::asio::post(strand_, [self = shared_from_this()] {
      if (self->timer_) self->timer_->cancel();
    });
  }
  void stop() {
    std::shared_ptr<OneShot<StatsReport>> in_flight;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      in_flight = std::move(in_flight_);
    }
    if (in_flight) in_flight->drop();
    notify();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // False once stopped: the request is not made.
  bool begin_request(std::shared_ptr<OneShot<StatsReport>> shot) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    in_flight_ = std::move(shot);
    return true;
  }
  void end_request() {
    std::lock_guard lock(mu_);
    in_flight_.reset();
  }
  // On the strand.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds pause) {
    if (pending_.exchange(false) || stopped()) co_return;
    boost::asio::steady_timer timer(strand_);
    timer_ = &timer;
    timer.expires_after(pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    timer_ = nullptr;
    pending_.store(false);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer* timer_ = nullptr;  // touched only on the strand
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<OneShot<StatsReport>> in_flight_;
};

namespace {

using tavro::support::err;
using namespace std::chrono_literals;

// Parsed on the factory's signaling thread, where the stack's answer arrives:
// the runtime that waits for it is shared by every session and its signaling.
void on_stats(std::unique_ptr<rtc_bridge::PeerContext> c, std::string json) {
  RequestContext<StatsReport>::of(c)->complete(parse_stats_report(json));
}

// What was captured before a request, and its answer (none when dropped).
struct Requested {
  std::uint64_t generation = 0;
  std::optional<AudioEpoch> epoch;
  std::optional<SampleTicket> ticket;
  std::optional<StatsReport> report;
};

boost::asio::awaitable<Requested> request_report(std::shared_ptr<PeerShared> s, StatsWake* task = nullptr) {
  Requested r;
  {
    std::lock_guard lock(s->stats_mu);
    r.generation = s->stats_generation;
  }
  {
    std::lock_guard lock(s->epoch_mu);
    r.epoch = s->audio_epoch;
  }
  r.ticket = begin_sample(s->factory->audio, Clock::now());
  auto shot = std::make_shared<OneShot<StatsReport>>();
  if (task && !task->begin_request(shot)) co_return r;
  s->native->get_stats(std::make_unique<RequestContext<StatsReport>>(shot), on_stats);
  r.report = co_await shot->wait();
  if (task) task->end_request();
  co_return r;
}

// The state the stack last reported: asking the stack itself would wait on
// the connection's thread.
IceConnectionState reported_ice(PeerShared& s) {
  std::lock_guard lock(s.state_mu);
  return s.last_ice == kNotReported ? IceConnectionState::New : static_cast<IceConnectionState>(s.last_ice);
}

std::optional<AudioSample> sample_if_connected(PeerShared& s, const StatsReport& report) {
  if (s.closed.load()) return std::nullopt;
  const auto ice = reported_ice(s);
  if (ice != IceConnectionState::Connected && ice != IceConnectionState::Completed) return std::nullopt;
  return audio_sample_of(report);
}

void store_cache(PeerShared& s, std::uint64_t generation, const StatsReport& report) {
  if (s.closed.load()) return;
  std::lock_guard lock(s.stats_mu);
  if (s.stats_generation != generation) return;
  s.stats_cache = StatsCache{since_created_ns(s, Clock::now()), codec_map_of(report)};
}

void publish_pair(PeerShared& s, std::pair<std::uint8_t, std::uint8_t> pair) {
  if (pair.first == kNoCandidatePair) return;
  {
    std::lock_guard lock(s.state_mu);
    if (s.last_pair_local == pair.first && s.last_pair_remote == pair.second) return;
    s.last_pair_local = pair.first;
    s.last_pair_remote = pair.second;
  }
  emit(s, SelectedPairChanged{pair.first, pair.second});
}

bool worth_sampling(IceConnectionState ice) {
  switch (ice) {
    case IceConnectionState::Checking:
    case IceConnectionState::Connected:
    case IceConnectionState::Completed:
    case IceConnectionState::Failed:
    case IceConnectionState::Disconnected:
      return true;
    default:
      return false;
  }
}

// Feeds an answer to the audio progress, the codec cache and the selected
// pair; a dropped request still ends its sample. The report when answered.
std::optional<StatsReport> absorb_report(PeerShared& s, Requested r) {
  auto& audio = s.factory->audio;
  if (!r.report) {
    record_sample(audio, s.id, std::nullopt, std::move(r.epoch), r.ticket, Clock::now());
    return std::nullopt;
  }
  StatsReport& report = *r.report;
  record_sample(audio, s.id, sample_if_connected(s, report), std::move(r.epoch), r.ticket, Clock::now());
  store_cache(s, r.generation, report);
  publish_pair(s, selected_pair_of(report));
  return std::move(r.report);
}

boost::asio::awaitable<void> statistics_loop(std::weak_ptr<PeerShared> weak, std::shared_ptr<FactoryState> factory,
                                             std::shared_ptr<StatsWake> wake, PeerId id) {
  for (;;) {
    const auto interval = sample_interval(factory->audio, id, Clock::now());
    co_await wake->wait(interval.idle ? std::chrono::milliseconds(1s) : interval.delay);
    if (wake->stopped()) co_return;
    auto peer = weak.lock();
    if (!peer) co_return;
    if (peer->closed.load() || !worth_sampling(reported_ice(*peer))) continue;
    auto r = co_await request_report(peer, wake.get());
    if (wake->stopped()) co_return;
    absorb_report(*peer, std::move(r));
  }
}

}  // namespace

std::uint64_t since_created_ns(const PeerShared& s, Clock::time_point now) {
  const auto d = now - s.created_at;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void start_statistics_task(const std::shared_ptr<PeerShared>& peer) {
  auto wake = std::make_shared<StatsWake>(peer->factory->executor);
  peer->stats_wake = wake;
  boost::asio::co_spawn(wake->strand(), statistics_loop(peer, peer->factory, wake, peer->id), boost::asio::detached);
}

void wake_statistics(PeerShared& peer) {
  if (peer.stats_wake) peer.stats_wake->notify();
}

void stop_statistics(PeerShared& peer) {
  if (peer.stats_wake) peer.stats_wake->stop();
}

RtcResult<void> NativeRtcPeer::bind_audio_epoch(AudioEpoch epoch) {
  if (s_->closed.load()) return err(RtcError::closed());
  std::lock_guard lock(s_->epoch_mu);
  if (s_->audio_epoch) return err(RtcError::invalid_state("audio epoch is already bound"));
  s_->audio_epoch = std::move(epoch);
  return {};
}

RtcTask<ConnectionStats> NativeRtcPeer::get_stats() {
  if (s_->closed.load()) co_return err(RtcError::closed());
  auto keep = s_;  // the handle may go while this waits
  const auto report = absorb_report(*keep, co_await request_report(keep));
  if (!report) co_return err(RtcError::engine("get_stats cancelled"));
  co_return connection_stats_of(*report);
}

}  // namespace qev::rtc::native::impl
