// A peer that floods a data channel while the application consumes slowly:
// what is received and not consumed stays within the connection's budget, the
// sender is held back, nothing is lost and order holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "media_harness.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::test {
namespace {

// Consumes one message at a time, each only once the test lets it.
struct SlowConsumer : DataChannelObserver {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::uint32_t> order;
    std::uint64_t max_held = 0;
  };
  SlowConsumer(std::shared_ptr<Shared> s, std::shared_ptr<impl::ReceiveGate> g)
      : shared(std::move(s)), gate(std::move(g)) {}
  void on_message(const DataBufferView& m) override {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->open; });
    std::uint32_t index = 0;
    if (m.size >= sizeof(index)) std::memcpy(&index, m.data, sizeof(index));
    shared->order.push_back(index);
    shared->max_held = std::max(shared->max_held, gate->held());
    shared->cv.notify_all();
  }
  std::shared_ptr<Shared> shared;
  std::shared_ptr<impl::ReceiveGate> gate;
};

struct FloodPair {
  LoopbackPair pair;
  std::shared_ptr<DataChannel> a, b;
  std::shared_ptr<SlowConsumer::Shared> consumer = std::make_shared<SlowConsumer::Shared>();
  std::shared_ptr<impl::ReceiveGate> gate = pair.b->core()->receive_gate;
  // A failed check must not leave the signaling thread stuck in the consumer.
  ~FloodPair() { let_consume(); }

  bool open() {
    DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    a = *pair.a->create_data_channel("bulk", init);
    b = *pair.b->create_data_channel("bulk", init);
    b->register_observer(std::make_unique<SlowConsumer>(consumer, gate));
    if (!pair.negotiate() || !pair.wait_connected()) return false;
    return eventually([&] {
      return a->state() == DataChannelState::Open && b->state() == DataChannelState::Open;
    });
  }
  // Sends `count` messages of 64 KiB, each starting with its index.
  bool flood(std::uint32_t count) {
    std::vector<std::uint8_t> message(DataChannel::kMaxMessageSize, 0x5a);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(message.data(), &i, sizeof(i));
      if (!a->send(message, true)) return false;
    }
    return true;
  }
  void let_consume() {
    std::lock_guard lock(consumer->mu);
    consumer->open = true;
    consumer->cv.notify_all();
  }
  // Floods past the gate's budget and the decoder's cap while the consumer
  // takes nothing; true once the decoder dropped what passed its cap.
  bool flood_past_cap() {
    auto backlog = pair.b->core()->sctp_backlog;
    // The gate's budget, the decoder's cap and 8 MiB more.
    const std::uint64_t bytes = impl::kReceiveBudgetBytes + backlog->cap() + 8 * 1024 * 1024;
    if (!flood(static_cast<std::uint32_t>(bytes / DataChannel::kMaxMessageSize))) return false;
    // Slow under ThreadSanitizer: some 24 MiB must cross before the cap is reached.
    return eventually([&] { return backlog->over_cap() && backlog->dropped() > 0; },
                      std::chrono::seconds(180));
  }
};

// The elements made by `factory` inside `webrtc`.
std::vector<impl::GPtr<GstElement>> made_by(GstElement* webrtc, std::string_view factory) {
  auto all = impl::take_all<GstElement>(gst_bin_iterate_recurse(GST_BIN(webrtc)));
  std::erase_if(all, [&](const auto& element) {
    GstElementFactory* f = gst_element_get_factory(element.get());
    return !f || std::string_view(GST_OBJECT_NAME(f)) != factory;
  });
  return all;
}

// Whether a pad of an element `factory` made inside `webrtc` is flushing:
// one of its inputs with `inputs`, else one of its outputs.
bool flushing(GstElement* webrtc, std::string_view factory, bool inputs) {
  bool found = false;
  for (const auto& element : made_by(webrtc, factory)) {
    GST_OBJECT_LOCK(element.get());
    for (GList* l = inputs ? element->sinkpads : element->srcpads; l; l = l->next)
      found = found || GST_PAD_IS_FLUSHING(GST_PAD(l->data));
    GST_OBJECT_UNLOCK(element.get());
  }
  return found;
}

// Drops the first SCTP ABORT leaving a connection's SCTP encoder and counts
// the ones after it.
struct AbortLoss {
  std::atomic<bool> first_lost{false};
  std::atomic<int> passed{0};

  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* loss = static_cast<std::shared_ptr<AbortLoss>*>(data)->get();
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::uint8_t chunk = 0;
    if (!buffer || gst_buffer_extract(buffer, 12, &chunk, 1) != 1 || chunk != 6)
      return GST_PAD_PROBE_OK;
    if (!loss->first_lost.exchange(true)) return GST_PAD_PROBE_DROP;
    ++loss->passed;
    return GST_PAD_PROBE_OK;
  }

  // Watches the encoder inside `webrtc`; false when it has none yet. The
  // probe keeps `loss` alive: the pipeline may outlive the connection.
  static bool watch(GstElement* webrtc, const std::shared_ptr<AbortLoss>& loss) {
    auto encoders = made_by(webrtc, "sctpenc");
    for (const auto& element : encoders) {
      GstPad* src = gst_element_get_static_pad(element.get(), "src");
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_buffer,
                        new std::shared_ptr<AbortLoss>(loss),
                        [](gpointer p) { delete static_cast<std::shared_ptr<AbortLoss>*>(p); });
      gst_object_unref(src);
    }
    return !encoders.empty();
  }
};

TEST(ReceiveBound, AFloodAgainstASlowConsumerIsHeldBackAndArrivesWholeInOrder) {
  FloodPair p;
  ASSERT_TRUE(p.open());
  // Three times the budget, while the consumer takes nothing.
  const std::uint32_t count = 3 * impl::kReceiveBudgetBytes / DataChannel::kMaxMessageSize;
  ASSERT_TRUE(p.flood(count));
  EXPECT_TRUE(eventually([&] { return p.gate->holds() > 0; }, std::chrono::seconds(180)))
      << "the sender was never held back";
  EXPECT_LE(p.gate->held(), p.gate->budget());

  p.let_consume();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(p.consumer->mu);
        return p.consumer->order.size() == count;
      },
      std::chrono::seconds(60)));
  std::lock_guard lock(p.consumer->mu);
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(p.consumer->order[i], i);
  EXPECT_LE(p.consumer->max_held, p.gate->budget());
  EXPECT_TRUE(eventually([&] { return p.gate->held() == 0; }));
  // Held back, not cut off: the decoder stayed under its cap, and what entered it all left.
  EXPECT_FALSE(p.pair.b->core()->sctp_backlog->over_cap());
  EXPECT_TRUE(eventually([&] { return p.pair.b->core()->sctp_backlog->backlog() == 0; }));
}

TEST(ReceiveBound, AFloodPastTheDecoderCapEndsTheConnectionAndKeepsMemoryBounded) {
  FloodPair p;
  ASSERT_TRUE(p.open());
  auto backlog = p.pair.b->core()->sctp_backlog;
  ASSERT_TRUE(p.flood_past_cap()) << "decoder holds " << backlog->backlog() << " bytes";
  EXPECT_LE(backlog->peak(), backlog->cap());
  EXPECT_LE(backlog->backlog(), backlog->cap());
  EXPECT_LE(p.gate->held(), p.gate->budget());

  // Once the application's thread is free again it learns why nothing more comes.
  p.let_consume();
  EXPECT_TRUE(p.pair.b_events->monitor.wait_for([&] {
    return std::ranges::count(p.pair.b_events->connection, PeerConnectionState::Failed) == 1;
  }));
  EXPECT_TRUE(eventually([&] { return p.b->state() == DataChannelState::Closed; }));
  EXPECT_FALSE(p.b->send(std::vector<std::uint8_t>{1}, true));
  // Ended for real: the getters agree with the observer, which hears the
  // close after the failure.
  EXPECT_EQ(p.pair.b->peer_connection_state(), PeerConnectionState::Closed);
  EXPECT_EQ(p.pair.b->signaling_state(), SignalingState::Closed);
  EXPECT_TRUE(p.pair.b_events->monitor.wait_for([&] {
    return !p.pair.b_events->connection.empty() &&
           p.pair.b_events->connection.back() == PeerConnectionState::Closed;
  }));
  // The remote learns it too: its channel closes although its send buffer is
  // stuck, and its connection reads failed, as its observer heard.
  // (Generous waits: under a loaded sanitizer run the remote's side of the
  // flood takes many seconds to unwind.)
  EXPECT_TRUE(p.pair.b->core()->sctp_abort->sent());
  EXPECT_TRUE(eventually([&] { return p.a->state() == DataChannelState::Closed; },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(p.pair.a_events->monitor.wait_for(
      [&] {
        return std::ranges::count(p.pair.a_events->connection, PeerConnectionState::Failed) == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(p.pair.a->peer_connection_state(), PeerConnectionState::Failed);
  // Ended by us, not by its SCTP stack, which can hang failing an
  // association with messages still queued; its stuck sender was let go,
  // while the transport the media shares goes on sending.
  EXPECT_TRUE(p.pair.a->core()->sctp_backlog->aborted());
  EXPECT_TRUE(eventually([&] { return flushing(p.pair.a->core()->webrtc, "sctpenc", true); }));
  EXPECT_FALSE(flushing(p.pair.a->core()->webrtc, "nicesink", true));
  EXPECT_FALSE(flushing(p.pair.a->core()->webrtc, "dtlsenc", true));
}

// The ABORT is a single datagram. Lost on the way, it would leave the remote
// sending into the ended association until its own retransmissions gave up,
// minutes later; it goes out again on its own and in answer to what the
// remote still sends, well before the remote's first retransmission.
TEST(ReceiveBound, AnAbortLostOnTheWayStillReachesTheRemote) {
  auto loss = std::make_shared<AbortLoss>();
  FloodPair p;
  ASSERT_TRUE(p.open());
  ASSERT_TRUE(AbortLoss::watch(p.pair.b->core()->webrtc, loss));
  ASSERT_TRUE(p.flood_past_cap());
  p.let_consume();
  ASSERT_TRUE(eventually([&] { return loss->first_lost.load(); }, std::chrono::seconds(60)));
  const auto lost_at = std::chrono::steady_clock::now();
  // Prompt against the minutes the remote would otherwise wait (about 280 s here).
  EXPECT_TRUE(eventually([&] { return p.a->state() == DataChannelState::Closed; },
                         std::chrono::seconds(20)));
  RecordProperty("remote_closed_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - lost_at)
                                      .count()));
  EXPECT_GE(loss->passed.load(), 1);
}

TEST(ReceiveBound, ClosingEndsTheWaitOfAHeldSender) {
  FloodPair p;
  ASSERT_TRUE(p.open());
  ASSERT_TRUE(p.flood(2 * impl::kReceiveBudgetBytes / DataChannel::kMaxMessageSize));
  ASSERT_TRUE(eventually([&] { return p.gate->holds() > 0; }, std::chrono::seconds(180)));
  // The held stream thread goes on at once, although the stuck consumer keeps
  // the connection's thread busy; the close finishes there once it returns.
  std::thread closer([&] { p.pair.b->close(); });
  EXPECT_TRUE(
      eventually([&] { return p.gate->held() > p.gate->budget(); }, std::chrono::seconds(180)));
  p.let_consume();
  closer.join();
  EXPECT_EQ(p.pair.b->peer_connection_state(), PeerConnectionState::Closed);
}

}  // namespace
}  // namespace rtc_bridge::test
