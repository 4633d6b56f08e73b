// Join-to-connected of a call: N sessions start in a fresh room of the
// loopback signaling server over the real media stack, and the time runs
// until every session sees every other one connected (link up, description
// verified, control channel open). The baseline is a bare webrtcbin pair from
// new elements to an open data channel. Teardown is outside both times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/raw_pair.hpp"
#include "qev/core/invite.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/handle.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/start.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/signal_server/server.hpp"
#include "runtime.hpp"  // of the signaling client tests

namespace qev::engine::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(120);

using signal::testing::Runtime;

struct Party {
  StartedSession started;
  std::shared_ptr<const SessionView> view;

  // Reads the queued events; true when the latest view shows `others` peers, all connected.
  bool connected(std::size_t others) {
    while (auto e = started.events.try_pop())
      if (auto* s = std::get_if<ev::StateView>(&*e)) view = s->view;
    if (!view || view->participants.size() != others) return false;
    for (const auto& p : view->participants)
      if (p.link_state != 1 || !p.verified || !p.control_open || p.incompatible || p.fault != kNoFault) return false;
    return true;
  }
};

class Call {
 public:
  Call() {
    auto s = signal_server::SignalServer::start(rt_.executor(), signal_server::ServerOptions{});
    if (s) server_ = std::move(*s);
    connector_ = websocket_connector(rt_.executor());
  }
  ~Call() {
    if (server_) server_->stop();
  }
  bool ready() const { return server_ != nullptr; }

  std::vector<Party> join(std::size_t n) {
    const auto secret = core::InviteCode::generate();
    std::vector<Party> parties;
    for (std::size_t i = 0; i < n && secret; ++i) {
      SessionConfig config;
      config.room_secret = secret->str();
      config.display_name = "Bench " + std::to_string(i);
      config.app_version = "0.19.2";
      config.connector = connector_;
      config.settings.signaling.url = server_->url();
      config.peer_links = session_link_starter(rt_.executor());
      auto factory = rtc::native::NativeRtcFactory::create_for_tests(rt_.executor(), {{"127.0.0.1"}});
      auto r = start_call_session(std::move(config), factory, SessionModules::make({}),
                                  SessionRuntime{rt_.executor(), nullptr, nullptr});
      if (!r) break;
      parties.push_back(Party{std::move(r).value(), nullptr});
    }
    return parties;
  }

  void leave(std::vector<Party>& parties) {
    std::vector<std::future<void>> done;
    for (auto& p : parties) {
      p.started.handle.send(cmd::Leave{});
      done.push_back(boost::asio::co_spawn(rt_.executor(), EngineHandle::wait_finished(std::move(p.started.handle)),
                                           boost::asio::use_future));
    }
    for (auto& d : done) d.wait_for(std::chrono::seconds(30));
    parties.clear();
  }

 private:
  Runtime rt_{4};
  std::unique_ptr<signal_server::SignalServer> server_;
  std::shared_ptr<SignalingConnector> connector_;
};

bool all_connected(std::vector<Party>& parties) {
  const auto until = Clock::now() + kLimit;
  while (Clock::now() < until) {
    bool all = true;
    for (auto& p : parties) all = p.connected(parties.size() - 1) && all;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_JoinToConnected(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  {
    // Loading the media plugins is not part of a join.
    auto warm = call.join(2);
    all_connected(warm);
    call.leave(warm);
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto parties = call.join(n);
    const bool ok = parties.size() == n && all_connected(parties);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    call.leave(parties);
    if (!ok) return state.SkipWithError("the call did not connect fully");
  }
}

void BM_ConnectRawPair(benchmark::State& state) {
  rtc_bridge::bench::RawPair().connect();  // loads the plugins
  for (auto _ : state) {
    const auto start = Clock::now();
    auto pair = std::make_unique<rtc_bridge::bench::RawPair>();
    const bool ok = pair->connect();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    pair.reset();
    if (!ok) return state.SkipWithError("the raw pair did not connect");
  }
}

BENCHMARK(BM_ConnectRawPair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_JoinToConnected)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace qev::engine::bench

BENCHMARK_MAIN();
