// The loopback server under load: 50 rooms of five members, the server on two
// threads, every member broadcasting reactions as fast as its connection takes
// them, with the inbound bounds out of reach: the server's own capacity.
// Reports the frames delivered to members per second over a fixed window, and
// how many connections ended on the way (none should). A second one keeps the
// default bounds with every member at a call's pace on a server that falls
// behind, and counts the members closed (none should be).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "member.hpp"
#include "qev/signal_server/server.hpp"

namespace {

using namespace qev::signal_server;
using namespace qev::signal_server::testing;
using qev::signal::testing::participant;
using qev::signal::testing::Runtime;

std::uint64_t delivered(const std::vector<std::shared_ptr<Member>>& members) {
  std::uint64_t n = 0;
  for (const auto& m : members) n += m->received_total();
  return n;
}

void BM_RoomsBroadcastingFlatOut(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  const int per_room = static_cast<int>(state.range(1));
  constexpr auto kWarmUp = std::chrono::milliseconds(500);
  constexpr auto kWindow = std::chrono::seconds(3);
  ServerOptions o;
  o.inbound.frames_per_second = o.inbound.frame_burst = 1e12;
  o.inbound.bytes_per_second = o.inbound.byte_burst = 1e15;
  o.inbound.flood_close_after = std::chrono::hours(1);
  double per_second = 0;
  std::size_t ended = 0;
  for (auto _ : state) {
    Runtime server_rt(2);
    Runtime client_rt(4);
    auto server = SignalServer::start(server_rt.executor(), o).value();
    std::vector<std::shared_ptr<Member>> members;
    for (int r = 0; r < rooms; ++r)
      for (int i = 1; i <= per_room; ++i)
        members.push_back(Member::join(client_rt.executor(), server->port(), room_name(r),
                                       participant(i), false));
    for (auto& m : members) m->send_flat_out();
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t before = delivered(members);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const std::uint64_t after = delivered(members);
    per_second = static_cast<double>(after - before) /
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ended = 0;
    for (auto& m : members) ended += m->stats().ended;
    for (auto& m : members) m->stop_sending();
    server->stop();
  }
  state.counters["delivered_frames_per_s"] = per_second;
  state.counters["connections_ended"] = static_cast<double>(ended);
}
BENCHMARK(BM_RoomsBroadcastingFlatOut)
    ->ArgNames({"rooms", "members"})
    ->Args({50, 5})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Every member at 200 frames a second (40 % of the default bound) with the
// default bounds, on a server that falls behind: nobody may be closed.
void BM_RoomsAtACallsPaceWithTheDefaultBounds(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  constexpr int kFrames = 800;  // 4 s each
  std::size_t ended = 0, sent = 0;
  for (auto _ : state) {
    Runtime server_rt(2);
    Runtime client_rt(4);
    auto server = SignalServer::start(server_rt.executor(), {}).value();
    std::vector<std::shared_ptr<Member>> members;
    for (int r = 0; r < rooms; ++r)
      for (int i = 1; i <= 5; ++i)
        members.push_back(Member::join(client_rt.executor(), server->port(), room_name(r),
                                       participant(i), false));
    for (auto& m : members) m->send_paced(kFrames, std::chrono::milliseconds(5));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto busy = [&] {
      for (auto& m : members)
        if (m->sending()) return true;
      return false;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (busy() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = sent = 0;
    for (auto& m : members) {
      ended += m->stats().ended;
      sent += m->sent();
    }
    for (auto& m : members) m->stop_sending();
    server->stop();
  }
  state.counters["frames_sent"] = static_cast<double>(sent);
  state.counters["connections_closed"] = static_cast<double>(ended);
}
BENCHMARK(BM_RoomsAtACallsPaceWithTheDefaultBounds)
    ->ArgNames({"rooms"})
    ->Args({25})
    ->Args({50})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
