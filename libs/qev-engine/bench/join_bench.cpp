// Join-to-connected of a call: N sessions start in a fresh room of the
// loopback signaling server over the real media stack, and the time runs
// until every session sees every other one connected (link up, description
// verified, control channel open). The baseline is a bare webrtcbin pair from
// new elements to an open data channel. Teardown is outside both times.
// A camera call runs the same sessions with a 30 fps camera each and reports
// the frames a second that reach every link's remote sink and the process CPU.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/raw_pair.hpp"
#include "qev/core/invite.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/handle.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/local_media.hpp"
#include "qev/engine/paced_sink.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/start.hpp"
#include "qev/media/frame_image.hpp"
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
  // When this party first saw every other one listed, verified, with its link
  // up and with its control channel open: where a join spends its time.
  std::array<std::optional<Clock::time_point>, 4> phases;

  // Reads the queued events; true when the latest view shows `others` peers, all connected.
  bool connected(std::size_t others) {
    while (auto e = started.events.try_pop())
      if (auto* s = std::get_if<ev::StateView>(&*e)) {
        view = s->view;
        note_phases(others);
      }
    if (!view || view->participants.size() != others) return false;
    for (const auto& p : view->participants)
      if (p.link_state != 1 || !p.verified || !p.control_open || p.incompatible ||
          p.fault != kNoFault)
        return false;
    return true;
  }

 private:
  void note_phases(std::size_t others) {
    if (!view || view->participants.size() != others) return;
    const auto now = Clock::now();
    const auto all = [&](auto pred) {
      return std::all_of(view->participants.begin(), view->participants.end(), pred);
    };
    const bool reached[4] = {true, all([](const auto& p) { return p.verified; }),
                             all([](const auto& p) { return p.link_state == 1; }),
                             all([](const auto& p) { return p.control_open; })};
    for (std::size_t i = 0; i < 4; ++i)
      if (reached[i] && !phases[i]) phases[i] = now;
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

  // With `video`, every session sends its camera and gets video sinks from `video(i)`.
  std::vector<Party> join(
      std::size_t n,
      const std::function<std::shared_ptr<RemoteVideoSinks>(std::size_t)>& video = {}) {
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
      if (video) {
        config.camera_on = true;
        config.remote_video_sinks = video(i);
      }
      auto factory =
          rtc::native::NativeRtcFactory::create_for_tests(rt_.executor(), {{"127.0.0.1"}});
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
      done.push_back(boost::asio::co_spawn(rt_.executor(),
                                           EngineHandle::wait_finished(std::move(p.started.handle)),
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
  // The last party to reach each phase, from the start, summed over the rounds.
  std::array<double, 4> phase_ms{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto parties = call.join(n);
    const bool ok = parties.size() == n && all_connected(parties);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (std::size_t i = 0; ok && i < 4; ++i) {
      Clock::time_point last = start;
      for (auto& p : parties) last = std::max(last, p.phases[i].value_or(start));
      phase_ms[i] += std::chrono::duration<double, std::milli>(last - start).count();
    }
    call.leave(parties);
    if (!ok) return state.SkipWithError("the call did not connect fully");
  }
  const char* names[4] = {"listed_ms", "verified_ms", "link_up_ms", "control_open_ms"};
  for (std::size_t i = 0; i < 4; ++i)
    state.counters[names[i]] = phase_ms[i] / double(std::max<std::int64_t>(1, state.iterations()));
}

// Counts the camera frames each receiver gets from each sender.
class FrameCounts final : public RemoteVideoSinks {
 public:
  struct Sink final : rtc::RemoteVideoSink {
    std::atomic<std::uint64_t> frames{0};
    void on_frame(media::FrameImage) override { frames.fetch_add(1, std::memory_order_relaxed); }
  };
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto sink = std::make_shared<Sink>();
    sinks_.push_back({std::string(id), sink});
    return sink;
  }
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view) override { return nullptr; }
  // Frames per sending participant; a link whose sink was replaced counts both.
  std::map<std::string, std::uint64_t> totals() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::uint64_t> out;
    for (auto& [id, sink] : sinks_) out[id] += sink->frames.load();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Sink>>> sinks_;
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// N sessions each with a 640x480 camera at F frames a second for 6 s; the
// last 5 s count. A 20 fps camera is the reference: nothing to thin.
void BM_CameraCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto fps = static_cast<int>(state.range(1));
  Call call;
  if (!call.ready()) return state.SkipWithError("the signaling server did not start");
  const auto pixels = std::make_shared<const std::vector<std::uint8_t>>(640 * 480 * 4, 128);
  for (auto _ : state) {
    std::vector<std::shared_ptr<FrameCounts>> counts;
    for (std::size_t i = 0; i < n; ++i) counts.push_back(std::make_shared<FrameCounts>());
    auto parties = call.join(n, [&](std::size_t i) { return counts[i]; });
    if (parties.size() != n || !all_connected(parties)) {
      call.leave(parties);
      return state.SkipWithError("the call did not connect fully");
    }
    auto totals = [&] {
      std::vector<std::map<std::string, std::uint64_t>> all;
      for (auto& c : counts) all.push_back(c->totals());
      return all;
    };
    std::vector<std::shared_ptr<PacedFrameSink>> cameras;
    for (auto& p : parties) cameras.push_back(p.started.handle.local_media()->camera_sink);
    const auto begin = Clock::now();
    std::vector<std::map<std::string, std::uint64_t>> before(n);
    double cpu_before = 0;
    auto wall_before = begin;
    for (int i = 0; i < 6 * fps; ++i) {
      const auto tick = begin + std::chrono::microseconds(1'000'000 / fps) * i;
      std::this_thread::sleep_until(tick);
      if (i == fps) {
        before = totals();
        cpu_before = process_cpu_seconds();
        wall_before = Clock::now();
      }
      const auto t =
          std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count();
      for (auto& cam : cameras)
        if (cam) cam->deliver({t, rtc::CameraFrame{pixels, 640, 480, 640 * 4, rtc::kPixelBgra}});
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    const auto after = totals();
    double low = 1e9, sum = 0;
    std::size_t links = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (auto& [id, frames] : after[i]) {
        const auto was = before[i].find(id);
        const double rate = double(frames - (was == before[i].end() ? 0 : was->second)) / wall;
        low = std::min(low, rate);
        sum += rate;
        ++links;
      }
    state.counters["links"] = double(links);
    state.counters["fps_per_link_mean"] = links ? sum / double(links) : 0;
    state.counters["fps_per_link_min"] = links ? low : 0;
    state.counters["cpu_percent_of_a_core"] = 100 * cpu / wall;
    state.SetIterationTime(wall);
    call.leave(parties);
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
BENCHMARK(BM_JoinToConnected)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_CameraCall)
    ->Args({2, 20})
    ->Args({2, 30})
    ->Args({5, 30})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace qev::engine::bench

BENCHMARK_MAIN();
