// Envelope round trips through the loopback signaling server: one sender with
// one echoing peer, and five clients in a ring where each sends to the next
// and echoes what it gets; each sender keeps one or eight pings in flight.
// Reports round trips per second and latency percentiles.
#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "qev/log/log.hpp"
#include "qev/signal_server/server.hpp"
#include "support.hpp"

namespace {

using namespace qev::signal;
using namespace qev::signal::testing;
using Clock = std::chrono::steady_clock;

// Shared by all peers of one iteration. The mutex guards only the latencies; the atomics let any
// peer count down, and finished keeps the promise from being set twice, which would throw.
struct Stats {
  std::mutex mu;
  std::vector<double> latencies_us;
  std::atomic<std::int64_t> remaining{0};
  std::promise<void> done;
  std::atomic<bool> finished{false};
};

// The value travels as text inside a ping and comes back in the pong. The subtraction is
// meaningful because sender and receiver of the pong are the same process reading the same steady
// clock.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Answers pings, measures pongs, and keeps `window` pings of its own in flight.
boost::asio::awaitable<void> run_peer(SignalingClientPtr client, QueueReceiver<SignalingEvent> events,
                                      std::string target, std::shared_ptr<Stats> stats, int window) {
  const std::string me = client->participant_id();
  // A peer with an empty target never pings; it only answers.
  auto ping = [&](std::int64_t t0) {
    if (!target.empty()) (void)client->send(ice(kRoom, me, target, "ping " + std::to_string(t0)));
  };
  bool started = false;
  while (auto e = co_await events.next()) {
    auto* in = std::get_if<events::Inbound>(&*e);
    if (!in) continue;
    const auto& env = in->envelope;
    // Pinging waits until the target is listed as present, because the server drops frames for
    // someone not connected. The started flag stops later presence messages from adding another
    // full window.
    if (env.type == qev::proto::EnvelopeType::Presence && !started && env.participants &&
        std::any_of(env.participants->begin(), env.participants->end(), [&](const auto& p) { return p.id == target; })) {
      started = true;
      for (int i = 0; i < window; ++i) ping(now_ns());
      continue;
    }
    if (env.type != qev::proto::EnvelopeType::Ice || !env.candidate) continue;
    const std::string& sdp = env.candidate->sdp;
    if (sdp.starts_with("ping ")) {
      (void)client->send(ice(kRoom, me, *env.from, "pong " + sdp.substr(5)));
    } else if (sdp.starts_with("pong ")) {
      const std::int64_t t0 = std::stoll(sdp.substr(5));
      {
        std::lock_guard lock(stats->mu);
        stats->latencies_us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
      }
      // fetch_sub returns the value before the subtraction, so the peer that sees 1 took the last
      // needed round trip. Later pongs push the counter below zero and do nothing here.
      if (stats->remaining.fetch_sub(1) == 1 && !stats->finished.exchange(true)) stats->done.set_value();
      // Each pong is replaced by one new ping, which holds the number in flight at the window.
      // This goes on past the target count, until the client leaves.
      ping(now_ns());
    }
  }
}

void BM_EnvelopeRoundTrips(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  // This is the total over all senders, not a share for each: five clients together make 2000
  // round trips.
  const std::int64_t per_iteration = 2000;
  Runtime rt(4);
  // Round trips as fast as they go are far over one member's bound, on purpose.
  qev::signal_server::ServerOptions o;
  o.inbound.frames_per_second = o.inbound.frame_burst = 1e12;
  o.inbound.flood_close_after = std::chrono::hours(1);
  auto server = qev::signal_server::SignalServer::start(rt.executor(), o).value();
  std::vector<double> all;
  double seconds = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto stats = std::make_shared<Stats>();
    stats->remaining = per_iteration;
    auto done = stats->done.get_future();
    std::vector<SignalingClientPtr> running;
    const int n = clients == 1 ? 2 : clients;  // one sender needs one peer to echo
    // The clock starts before the clients do, so the rate includes connecting and the wait for
    // presence. The latencies do not, as each is timed from its own ping.
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto config = SignalingClient::make(server->url(), kRoom, participant(i + 1)).value();
      auto started = SignalingClient::start(std::move(config), rt.executor());
      const bool sends = clients > 1 || i == 0;
      // In the ring of five, i = 4 gives (4 + 1) % 5 + 1 = 1, so the last client sends to the
      // first. With one sender, i = 0 targets participant 2, which gets no target itself.
      std::string target = sends ? participant((i + 1) % n + 1).id : std::string();
      boost::asio::co_spawn(rt.executor(), run_peer(started.client, std::move(started.events), target, stats, window),
                            [](std::exception_ptr) {});
      running.push_back(started.client);
    }
    done.wait();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total += per_iteration;
    // All clients are told to leave before any is waited for, so they close side by side and none
    // is left running into the next iteration.
    for (auto& c : running) c->leave();
    for (auto& c : running) boost::asio::co_spawn(rt.executor(), c->wait_closed(), boost::asio::use_future).get();
    // The peer coroutines hold their own reference to the stats and may still be working through
    // queued events, so the copy needs the lock.
    std::lock_guard lock(stats->mu);
    all.insert(all.end(), stats->latencies_us.begin(), stats->latencies_us.end());
  }
  server->stop();
  std::sort(all.begin(), all.end());
  // Takes the sample at the rank rounded down: with 10000 samples, p50 is index 4999 (0.5 * 9999 =
  // 4999.5). It relies on the sort above and gives 0 when there are no samples.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  state.counters["round_trips_per_s"] = static_cast<double>(total) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
}
// The iteration count is fixed at five because one iteration is already a batch of 2000 round
// trips.
BENCHMARK(BM_EnvelopeRoundTrips)
    ->ArgNames({"clients", "in_flight"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({5, 1})
    ->Args({5, 8})
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
