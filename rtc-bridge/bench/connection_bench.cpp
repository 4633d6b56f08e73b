// Time from two new peer connections to both connected, and data-channel
// throughput, through the bridge and through bare webrtcbin in the same run.
// Messages above 64 KiB cannot be carried by the stack: a 256 KiB payload
// travels as four 64 KiB messages on both paths.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench/raw_pair.hpp"
#include "harness.hpp"

namespace rtc_bridge::bench {
namespace {

using test::ChannelEvents;
using test::LoopbackPair;
using test::RecordingChannelObserver;

// Each transfer moves 8 MiB, whatever the message size, so the results for different payloads can
// be compared.
constexpr std::size_t kTotal = 8 * 1024 * 1024;
constexpr std::size_t kMaxChunk = DataChannel::kMaxMessageSize;

// Counts received bytes, as the raw pair does, and keeps nothing.
struct Counter : DataChannelObserver {
  explicit Counter(std::shared_ptr<test::Monitor> m, std::shared_ptr<std::size_t> n) : monitor(m), bytes(n) {}
  void on_message(const DataBufferView& v) override { monitor->update([&] { *bytes += v.size; }); }
  std::shared_ptr<test::Monitor> monitor;
  std::shared_ptr<std::size_t> bytes;
};

// connect() has to succeed before transfer() is called; after that one pair can serve many
// transfers.
struct BridgePair {
  LoopbackPair pair;
  std::shared_ptr<DataChannel> a, b;
  std::shared_ptr<ChannelEvents> a_events = std::make_shared<ChannelEvents>();
  std::shared_ptr<ChannelEvents> b_events = std::make_shared<ChannelEvents>();

  // Both sides create the channel themselves with the same id 0, so none has to be announced to
  // the other. The observers are registered before negotiation starts, so that the change to Open
  // is recorded.
  bool connect() {
    DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    a = *pair.a->create_data_channel("bench", init);
    b = *pair.b->create_data_channel("bench", init);
    a->register_observer(std::make_unique<RecordingChannelObserver>(a_events));
    b->register_observer(std::make_unique<RecordingChannelObserver>(b_events));
    if (!pair.negotiate()) return false;
    // Searches all recorded states, not just the last, so Open counts even if another state
    // followed it.
    auto open = [](ChannelEvents& e) {
      return e.monitor.wait_for([&] {
        return std::find(e.states.begin(), e.states.end(), DataChannelState::Open) != e.states.end();
      });
    };
    return open(*a_events) && open(*b_events);
  }

  // Every call counts from zero with a new Counter. The count and its monitor are shared with that
  // observer, so they stay valid for late messages after this function has returned.
  bool transfer(std::size_t total, std::size_t chunk) {
    auto monitor = std::make_shared<test::Monitor>();
    auto received = std::make_shared<std::size_t>(0);
    b->register_observer(std::make_unique<Counter>(monitor, received));
    std::vector<std::uint8_t> data(chunk, 0x5a);
    // The last message carries only the rest: a total of 100 with chunks of 64 would go out as 64
    // and 36.
    for (std::size_t sent = 0; sent < total; sent += chunk)
      if (!a->send({data.data(), std::min(chunk, total - sent)}, true)) return false;
    // Waiting for the receiver makes the measured time cover delivery and not just queueing. It
    // gives up after 60 seconds.
    return monitor->wait_for([&] { return *received >= total; }, std::chrono::seconds(60));
  }
};

// The pair is built and destroyed inside the loop, so setup and teardown both belong to the
// measured time.
void BM_ConnectBridge(benchmark::State& state) {
  for (auto _ : state) {
    BridgePair p;
    if (!p.connect()) state.SkipWithError("bridge pair did not connect");
  }
}

void BM_ConnectRaw(benchmark::State& state) {
  for (auto _ : state) {
    RawPair p;
    if (!p.connect()) state.SkipWithError("raw pair did not connect");
  }
}

// The connection is made before the loop and stays out of the measured time. A 256 KiB payload is
// cut to 64 KiB messages, and as the total stays the same, the same bytes are sent.
void BM_ThroughputBridge(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  BridgePair p;
  if (!p.connect()) return state.SkipWithError("bridge pair did not connect");
  for (auto _ : state)
    if (!p.transfer(kTotal, std::min(payload, kMaxChunk))) state.SkipWithError("transfer failed");
  // Five iterations of 8 MiB count as 40 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Uses the same total, message sizes and error handling as the bridge run, so a difference comes
// from the path itself.
void BM_ThroughputRaw(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  RawPair p;
  if (!p.connect()) return state.SkipWithError("raw pair did not connect");
  for (auto _ : state)
    if (!p.transfer(kTotal, std::min(payload, kMaxChunk))) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Real time is reported because the benchmark thread mostly waits, and its CPU time would say
// little about the connection.
BENCHMARK(BM_ConnectBridge)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ConnectRaw)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
// The two arguments give 512 messages of 16 KiB, or 128 of 64 KiB, per transfer.
BENCHMARK(BM_ThroughputBridge)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ThroughputRaw)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace rtc_bridge::bench

BENCHMARK_MAIN();
