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
#include <thread>
#include <utility>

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

// Sends SCTP packets of its own making out of a connection's SCTP encoder,
// under the tags of that connection's association, as a remote whose stack
// is not ours would: `ours` is the connection that sends them, `theirs` its
// remote.
class SctpInjector {
 public:
  // Puts probes on both encoders; false when one is missing.
  bool watch(GstElement* ours, GstElement* theirs) {
    for (auto [webrtc, header] : {std::pair{ours, &sent_}, std::pair{theirs, &received_}}) {
      auto encoders = made_by(webrtc, "sctpenc");
      if (encoders.size() != 1) return false;
      GstPad* src = gst_element_get_static_pad(encoders.front().get(), "src");
      if (webrtc == ours) src_.reset(GST_PAD(gst_object_ref(src)));
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_buffer,
                        new std::shared_ptr<Header>(*header),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Header>*>(p); });
      gst_object_unref(src);
    }
    return true;
  }
  // Once both encoders sent a packet of the association since watch().
  bool known() const { return sent_->known() && received_->known(); }
  // The tag the remote checks, and our own (which it puts in reflected ABORTs).
  std::uint32_t remote_tag() const { return sent_->tag(); }
  std::uint32_t own_tag() const { return received_->tag(); }

  // A packet of `chunks` (each whole, padded here) under `tag`, pushed out.
  void send(std::uint32_t tag, const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<std::uint8_t> packet = sent_->ports();
    put32(packet, tag);
    put32(packet, 0);
    for (const auto& c : chunks) {
      packet.insert(packet.end(), c.begin(), c.end());
      while (packet.size() % 4) packet.push_back(0);
    }
    const std::uint32_t crc = impl::sctp_checksum(packet);
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    ASSERT_EQ(gst_pad_push(src_.get(), gst_buffer_new_memdup(packet.data(), packet.size())),
              GST_FLOW_OK);
  }

  static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::vector<std::uint8_t> abort(bool reflected) {
    return {6, static_cast<std::uint8_t>(reflected ? 1 : 0), 0, 4};
  }
  static std::vector<std::uint8_t> heartbeat() {
    return {4, 0, 0, 12, 0, 1, 0, 8, 1, 2, 3, 4};  // one heartbeat info parameter
  }
  // An INIT (1) or INIT ACK (2) naming `initiate` as its sender's tag.
  static std::vector<std::uint8_t> init(std::uint8_t type, std::uint32_t initiate) {
    std::vector<std::uint8_t> c = {type, 0, 0, 20};
    put32(c, initiate);
    put32(c, 1 << 20);      // receive window
    put32(c, 0xffff'ffff);  // streams out and in
    put32(c, 1);            // initial TSN
    return c;
  }

 private:
  // The common header of the last packet an encoder sent that carried a tag.
  struct Header {
    std::mutex mu;
    std::vector<std::uint8_t> bytes;
    bool known() {
      std::lock_guard lock(mu);
      return !bytes.empty();
    }
    std::uint32_t tag() {
      std::lock_guard lock(mu);
      return std::uint32_t(bytes[4]) << 24 | std::uint32_t(bytes[5]) << 16 |
             std::uint32_t(bytes[6]) << 8 | bytes[7];
    }
    std::vector<std::uint8_t> ports() {
      std::lock_guard lock(mu);
      return {bytes.begin(), bytes.begin() + 4};
    }
  };
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& header = **static_cast<std::shared_ptr<Header>*>(data);
    std::uint8_t bytes[12];
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || gst_buffer_extract(buffer, 0, bytes, 12) != 12) return GST_PAD_PROBE_OK;
    if ((bytes[4] | bytes[5] | bytes[6] | bytes[7]) == 0) return GST_PAD_PROBE_OK;  // an INIT
    std::lock_guard lock(header.mu);
    if (header.bytes.empty()) header.bytes.assign(bytes, bytes + 12);
    return GST_PAD_PROBE_OK;
  }
  std::shared_ptr<Header> sent_ = std::make_shared<Header>();
  std::shared_ptr<Header> received_ = std::make_shared<Header>();
  impl::GPtr<GstPad> src_;
};

// Another connection of the process, pinging over its own channel all the while.
class Bystander {
 public:
  Bystander() {
    DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    a_ = *pair_.a->create_data_channel("ping", init);
    b_ = *pair_.b->create_data_channel("ping", init);
    b_->register_observer(std::make_unique<RecordingChannelObserver>(heard_));
    ok_ = pair_.negotiate() && pair_.wait_connected() && eventually([&] {
            return a_->state() == DataChannelState::Open && b_->state() == DataChannelState::Open;
          });
    if (ok_)
      pinger_ = std::thread([this] {
        const std::string ping = "ping";
        while (!stop_.load()) {
          a_->send({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}, false);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
  }
  ~Bystander() {
    stop_ = true;
    if (pinger_.joinable()) pinger_.join();
  }
  bool ok() const { return ok_; }
  // Whether `count` more pings arrive within `timeout`.
  bool keeps_pinging(std::size_t count, std::chrono::milliseconds timeout) {
    std::size_t from = 0;
    heard_->monitor.update([&] { from = heard_->messages.size(); });
    return heard_->monitor.wait_for([&] { return heard_->messages.size() >= from + count; },
                                    timeout);
  }

 private:
  LoopbackPair pair_;
  std::shared_ptr<DataChannel> a_, b_;
  std::shared_ptr<ChannelEvents> heard_ = std::make_shared<ChannelEvents>();
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread pinger_;
};

// A remote that first changes the tags it sends under, or names new ones,
// and then sends a real ABORT, while our side holds megabytes of its
// messages. Its ABORT must not reach our SCTP stack: failing an association
// with messages queued can hang the stack's timer thread, and with it every
// data channel of the process. The connection ends on our side instead, and
// a bystander connection's pings go on throughout.
TEST(ReceiveBound, ARemoteChangingItsTagsBeforeAnAbortEndsOnlyItsOwnConnection) {
  constexpr std::uint32_t kOther = 0x0badc0de;
  struct Case {
    const char* name;
    bool under_other_tag;  // the steering packet goes under kOther
    bool init_ack;         // it carries an INIT ACK naming kOther
    bool init;             // it carries an INIT naming kOther (under tag zero)
    bool reflected;        // the ABORT carries the T bit and the remote's own tag
  };
  const std::vector<Case> cases = {
      {"the last packet under another tag", true, false, false, false},
      {"an INIT ACK naming another tag", false, true, false, true},
      {"an INIT naming another tag, then an ABORT with the T bit", false, false, true, true},
      {"both: under another tag, an INIT ACK naming it", true, true, false, false},
  };
  Bystander bystander;
  ASSERT_TRUE(bystander.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodPair p;
    ASSERT_TRUE(p.open());
    SctpInjector remote;
    ASSERT_TRUE(remote.watch(p.pair.a->core()->webrtc, p.pair.b->core()->webrtc));
    auto backlog = p.pair.b->core()->sctp_backlog;
    ASSERT_TRUE(backlog->agreed());
    // Twice the gate's budget: half of it waits in the stack's stream queues.
    ASSERT_TRUE(p.flood(2 * impl::kReceiveBudgetBytes / DataChannel::kMaxMessageSize));
    ASSERT_TRUE(eventually(
        [&] { return remote.known() && backlog->backlog() >= impl::kReceiveBudgetBytes / 2; },
        std::chrono::seconds(120)))
        << backlog->backlog();
    std::vector<std::vector<std::uint8_t>> steering = {SctpInjector::heartbeat()};
    if (c.init_ack) steering.push_back(SctpInjector::init(2, kOther));
    if (c.init) steering = {SctpInjector::init(1, kOther)};
    remote.send(c.init ? 0 : c.under_other_tag ? kOther : remote.remote_tag(), steering);
    remote.send(c.reflected ? remote.own_tag() : remote.remote_tag(),
                {SctpInjector::abort(c.reflected)});

    EXPECT_TRUE(eventually([&] { return backlog->aborted(); })) << "the ABORT was not seen";
    EXPECT_TRUE(bystander.keeps_pinging(20, std::chrono::seconds(10)))
        << "another connection's channel stopped";
    // The application hears the end once its thread is free again.
    p.let_consume();
    EXPECT_TRUE(p.pair.b_events->monitor.wait_for([&] {
      return std::ranges::count(p.pair.b_events->connection, PeerConnectionState::Failed) == 1;
    }));
    EXPECT_TRUE(eventually([&] { return p.b->state() == DataChannelState::Closed; }));
  }
  EXPECT_TRUE(bystander.keeps_pinging(20, std::chrono::seconds(10)));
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

// A channel closed while its stream's thread waits for room, of a remote that
// then never answers the close: after the closing limit the connection ends
// the decoder's pad of that stream itself. That waits for the stream's thread,
// whose room only the connection's own thread gives back: the connection must
// not hang on it.
TEST(ReceiveBound, AHeldStreamOfASilentRemoteEndsWithoutHangingTheConnection) {
  LoopbackPair pair;
  DataChannelInit init;
  init.negotiated = true;
  init.id = 1;
  auto a = *pair.a->create_data_channel("bulk", init);
  // Nobody observes it: what arrives waits for an observer, holding the budget.
  auto b = *pair.b->create_data_channel("bulk", init);
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(eventually([&] {
    return a->state() == DataChannelState::Open && b->state() == DataChannelState::Open;
  }));
  auto gate = pair.b->core()->receive_gate;
  std::vector<std::uint8_t> message(DataChannel::kMaxMessageSize, 0x5a);
  for (std::uint64_t i = 0; i < 2 * impl::kReceiveBudgetBytes / message.size(); ++i)
    ASSERT_TRUE(a->send(message, true));
  ASSERT_TRUE(eventually([&] { return gate->holds() > 0; }, std::chrono::seconds(180)));
  // The remote's stack no longer takes anything we send.
  for (const auto& element : made_by(pair.a->core()->webrtc, "sctpdec")) {
    GstPad* sink = gst_element_get_static_pad(element.get(), "sink");
    gst_pad_add_probe(
        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(sink);
  }
  b->close();
  const auto decoders = made_by(pair.b->core()->webrtc, "sctpdec");
  ASSERT_EQ(decoders.size(), 1u);
  const auto stream_pad = [&] {
    GstPad* pad = gst_element_get_static_pad(decoders[0].get(), "src_1");
    if (pad) gst_object_unref(pad);
    return pad != nullptr;
  };
  EXPECT_TRUE(stream_pad());
  EXPECT_TRUE(eventually([&] { return !stream_pad(); }, impl::kStuckClosing * 2));
  EXPECT_TRUE(eventually([&] { return b->state() == DataChannelState::Closed; }));
  EXPECT_TRUE(impl::run_on_owner<bool>(*pair.b->core(), [] { return true; }).has_value());
}

}  // namespace
}  // namespace rtc_bridge::test
